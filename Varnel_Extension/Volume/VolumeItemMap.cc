/*
 * Maps node identifiers to the one VolumeItem standing for each, translating between a create's
 * pre-commit and committed identifiers through the two callbacks. item, registered and handOver
 * expect the caller to hold lock(); rekey and reclaim take it themselves.
 */
#include "Varnel_Extension/Volume/VolumeItemMap.h"

#include <utility>

namespace varnel {

VolumeItemMap::VolumeItemMap(FormerNodeId formerNodeId, LaterNodeId laterNodeId)
    : formerNodeId_(std::move(formerNodeId)), laterNodeId_(std::move(laterNodeId)) {}

std::shared_ptr<VolumeItem> VolumeItemMap::item(const std::string& nodeId) {
  // A stale pre-commit identifier is normalised first; operator[] then inserts an empty slot when
  // none exists, which is filled below.
  const std::string current = laterNodeId_(nodeId);
  std::shared_ptr<VolumeItem>& slot = items_[current];
  if (slot) return slot;
  // An item still under the former identifier moves into this slot and learns its new identifier,
  // so the later rekey from the former one finds nothing to move.
  if (std::optional<std::string> former = formerNodeId_(current)) {
    auto found = items_.find(*former);
    if (found != items_.end()) {
      slot = std::move(found->second);
      items_.erase(found);
      slot->setStoredNodeId(current);
      return slot;
    }
  }
  slot = std::make_shared<VolumeItem>(current);
  return slot;
}

std::shared_ptr<VolumeItem> VolumeItemMap::registered(const std::string& nodeId) const {
  auto found = items_.find(nodeId);
  return found == items_.end() ? nullptr : found->second;
}

void VolumeItemMap::rekey(const std::string& from, const std::string& to) {
  MutexLock lock(lock_);
  auto found = items_.find(from);
  if (found == items_.end()) return;
  std::shared_ptr<VolumeItem> moved = std::move(found->second);
  items_.erase(found);
  // The item's own lock is taken while the map's is held, the allowed order.
  moved->setStoredNodeId(to);
  items_[to] = std::move(moved);
}

void VolumeItemMap::reclaim(const std::shared_ptr<VolumeItem>& item) {
  const std::optional<std::string> nodeId = item->storedNodeId();
  if (!nodeId) return;
  MutexLock lock(lock_);
  auto found = items_.find(*nodeId);
  // Erases only when the registered pointer is this very item; a newer item registered under the
  // identifier stays.
  if (found != items_.end() && found->second == item) items_.erase(found);
}

void VolumeItemMap::handOver(const std::shared_ptr<VolumeItem>& moved, const std::string& survivor,
                             const std::string& vacated, std::initializer_list<std::string> keys) {
  for (const std::string& key : keys) {
    auto found = items_.find(key);
    if (found == items_.end()) continue;
    // Any item other than `moved` takes the vacated identifier, so its later lookups name no node.
    if (found->second != moved) found->second->setStoredNodeId(vacated);
    items_.erase(found);
  }
  if (!moved) return;
  moved->setStoredNodeId(survivor);
  items_[survivor] = moved;
}

}  // namespace varnel
