#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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

  // What a read found the item's node to be in the replica: a live file
  // whose bytes are its remote version's (no staged write), on a Drive that
  // was not revoked, while the process had made `commits` commits to the
  // replica (ReplicaConnection::commitsInProcess). Reads of an open file
  // reuse it instead of asking the replica again, for as long as no commit
  // came since.
  struct RemoteContent {
    std::string nodeId;
    std::string versionId;
    std::int64_t sizeBytes = 0;
    std::uint64_t commits = 0;
  };
  // The remembered content of `nodeId` when it was found at `commits`.
  std::optional<RemoteContent> remoteContent(std::string_view nodeId, std::uint64_t commits) const;
  void rememberRemoteContent(RemoteContent content);

  // A file's create leaves it ready for writing (its staged upload open) as
  // of the create's commit, the process's `commits`-th: the open that the
  // create's request makes next needs nothing read again while no commit
  // came since. Taken once; true when it was left at `commits`.
  void noteReadyByCreate(std::uint64_t commits);
  bool takeReadyByCreate(std::uint64_t commits);
  // Whether the create's open is still to come.
  bool awaitsCreateOpen() const;

  // The generation the kernel keeps the file's cached pages by, for
  // contents that hash to `contents`: the one last given while `contents`
  // stays the same, else a new one. Generations come from one count of the
  // process, so none is ever given again: contents that come back to an
  // earlier state (a change undone) still get a new one.
  std::uint64_t contentGeneration(std::uint64_t contents);
  // The contents changed in a way their hash may not tell (they were put
  // back to an earlier state): the next generation is a new one.
  void noteContentsReset();

 private:
  mutable Mutex lock_;
  std::optional<std::string> storedNodeId_ GUARDED_BY(lock_);
  std::optional<RemoteContent> remoteContent_ GUARDED_BY(lock_);
  std::optional<std::uint64_t> readyByCreate_ GUARDED_BY(lock_);
  // (contents' hash, generation) last given; none before the first or
  // after a reset.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> generation_ GUARDED_BY(lock_);
};

}  // namespace varnel
