#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Shared/Base/Mutex.h"
#include "platform/fskit/FSItem.h"

namespace varnel {

// The node identifier of every Finder refresh marker item: a pseudo file that
// stands for any created file whose name begins with kFinderRefreshPrefix.
// The replica never holds a node for it.
inline constexpr std::string_view kFinderRefreshMarkerNodeId = "tw:finder-refresh-marker";
inline constexpr std::string_view kFinderRefreshPrefix = ".tw-finder-refresh";

// One item of a Drive volume: the root folder (no node identifier), a node of
// the replica, or a Finder refresh marker.
//
// Thread-safe: the node identifier is read and written under the item's own
// lock, which callers may take alone or while holding the volume's item lock,
// never the reverse. The identifier changes when the sync engine replaces an
// optimistic node identifier by the service's, and when a replacement in the
// namespace re-keys the item.
class VolumeItem final : public FSItem {
 public:
  explicit VolumeItem(std::optional<std::string> nodeId);

  // The current node identifier (nullopt for the root).
  std::optional<std::string> storedNodeId() const;
  void setStoredNodeId(std::optional<std::string> nodeId);

  bool isRoot() const { return !storedNodeId().has_value(); }
  bool isRefreshMarker() const;

 private:
  mutable Mutex lock_;
  std::optional<std::string> storedNodeId_ GUARDED_BY(lock_);
};

}  // namespace varnel
