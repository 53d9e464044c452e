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

bool VolumeItem::isRefreshMarker() const {
  MutexLock lock(lock_);
  return storedNodeId_ == kFinderRefreshMarkerNodeId;
}

}  // namespace varnel
