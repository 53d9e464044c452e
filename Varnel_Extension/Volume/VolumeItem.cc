/*
 * Holds each volume item's mutable state (its node identifier, the remembered remote content, a
 * create's pending open and its page-cache generation) behind the item's own mutex; each accessor
 * takes that lock for a single read or write.
 */
#include "Varnel_Extension/Volume/VolumeItem.h"

#include <atomic>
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
  // Remembered content answers only for the same node at the same commit count, so any commit
  // since, or a re-keyed node, sends the caller back to the replica.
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
  // Clears the mark whatever it held, so a second take returns false; a create noted at commit 7
  // and taken at 8 gives false and is gone as well.
  return std::exchange(readyByCreate_, std::nullopt) == commits;
}

bool VolumeItem::awaitsCreateOpen() const {
  MutexLock lock(lock_);
  return readyByCreate_.has_value();
}

std::uint64_t VolumeItem::contentGeneration(std::uint64_t contents) {
  // 0 stands for an unknown generation.
  static std::atomic<std::uint64_t> lastGiven{0};
  MutexLock lock(lock_);
  // The same hash keeps its generation. A new hash, or none after a reset, draws the next number
  // from the process-wide counter: with the counter at 4, fetch_add returns 4 and the item gets 5,
  // so 0 is never handed out.
  if (!generation_ || generation_->first != contents) {
    generation_.emplace(contents, lastGiven.fetch_add(1, std::memory_order_relaxed) + 1);
  }
  return generation_->second;
}

void VolumeItem::noteContentsReset() {
  MutexLock lock(lock_);
  generation_.reset();
}

bool VolumeItem::isRefreshMarker() const {
  MutexLock lock(lock_);
  return storedNodeId_ == kFinderRefreshMarkerNodeId;
}

}  // namespace varnel
