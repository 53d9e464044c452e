#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "Shared/Base/Mutex.h"
#include "Shared/Base/ThreadAnnotations.h"
#include "Varnel_Extension/Volume/VolumeItem.h"

namespace varnel {

// A volume's items by node identifier: while the kernel holds an item, every
// lookup of its node answers that same item, and a node never has two.
//
// Thread-safe: `lock_` guards the map. An item's own lock may be taken while
// it is held, never the reverse. A change that must agree with the replica
// (a replacement the replica takes and the items it re-keys) holds lock()
// across the replica's call and the map's operations that require it.
class VolumeItemMap {
 public:
  // The identifier `nodeId` had before a create that committed as it, if
  // the replica still knows of one.
  using FormerNodeId = std::function<std::optional<std::string>(const std::string& nodeId)>;
  // The identifier a create that committed took, for the identifier it had
  // before; any other identifier comes back as it is.
  using LaterNodeId = std::function<std::string(const std::string& nodeId)>;

  VolumeItemMap(FormerNodeId formerNodeId, LaterNodeId laterNodeId);
  VolumeItemMap(const VolumeItemMap&) = delete;
  VolumeItemMap& operator=(const VolumeItemMap&) = delete;

  Mutex& lock() const RETURN_CAPABILITY(lock_) { return lock_; }

  // The registered item of `nodeId`, or a new one registered under it. An
  // item still registered under the identifier a create had before it
  // committed as `nodeId` is the one: it moves to `nodeId` now rather than
  // at its re-key, so a node never has two items. An identifier a create
  // had before it committed (read from a snapshot older than the commit)
  // is taken as the one it committed as, for the same reason.
  std::shared_ptr<VolumeItem> item(const std::string& nodeId) REQUIRES(lock_);
  // The item registered under `nodeId`, or nullptr.
  std::shared_ptr<VolumeItem> registered(const std::string& nodeId) const REQUIRES(lock_);

  // Moves the item registered under `from` to `to` (replacing any item
  // registered there); nothing when none is registered under `from`.
  void rekey(const std::string& from, const std::string& to) EXCLUDES(lock_);
  // Lets go of `item` when it is still the one registered under its node:
  // a newer item that replaced it under the identifier stays.
  void reclaim(const std::shared_ptr<VolumeItem>& item) EXCLUDES(lock_);
  // Makes `moved` (when given) the item of `survivor`. Every other item
  // registered under one of `keys` stood for a node that is gone or was
  // replaced: it takes `vacated`, an identifier that names no node any
  // more, and all the keys go, so a re-key still due for one of them finds
  // nothing to move over the survivor's item.
  void handOver(const std::shared_ptr<VolumeItem>& moved, const std::string& survivor,
                const std::string& vacated, std::initializer_list<std::string> keys)
      REQUIRES(lock_);

 private:
  const FormerNodeId formerNodeId_;
  const LaterNodeId laterNodeId_;
  mutable Mutex lock_;
  std::unordered_map<std::string, std::shared_ptr<VolumeItem>> items_ GUARDED_BY(lock_);
};

}  // namespace varnel
