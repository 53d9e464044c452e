#include "Varnel_Extension/Volume/VolumeItem.h"

#include <utility>

namespace varnel {

VolumeItem::VolumeItem(std::optional<std::string> nodeId) : storedNodeId_(std::move(nodeId)) {}

std::optional<std::string> VolumeItem::storedNodeId() const {
  MutexLock lock(lock_);
  return storedNodeId_;
}

void VolumeItem::setStoredNodeId(std::optional<std::string> nodeId) {
  MutexLock lock(lock_);
  storedNodeId_ = std::move(nodeId);
}

std::optional<VolumeItem::RemoteContent> VolumeItem::remoteContent(std::string_view nodeId,
                                                                   std::uint64_t commits) const {
  MutexLock lock(lock_);
  if (!remoteContent_ || remoteContent_->nodeId != nodeId || remoteContent_->commits != commits) {
    return std::nullopt;
  }
  return remoteContent_;
}

void VolumeItem::rememberRemoteContent(RemoteContent content) {
  MutexLock lock(lock_);
  remoteContent_ = std::move(content);
}

void VolumeItem::noteReadyByCreate(std::uint64_t commits) {
  MutexLock lock(lock_);
  readyByCreate_ = commits;
}

bool VolumeItem::takeReadyByCreate(std::uint64_t commits) {
  MutexLock lock(lock_);
  return std::exchange(readyByCreate_, std::nullopt) == commits;
}

bool VolumeItem::isRefreshMarker() const {
  MutexLock lock(lock_);
  return storedNodeId_ == kFinderRefreshMarkerNodeId;
}

}  // namespace varnel
