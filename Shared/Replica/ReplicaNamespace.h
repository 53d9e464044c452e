#pragma once

// The namespace as the volume shows it: the node rows, the local changes
// to them (each applied at once and queued as pending operations), and the
// identifiers that optimistic creates took when they committed.
//
// Names are stored exactly as they come (the service may send "/", NUL, "."
// or ".."); nothing here turns a name into a path. Code that does must keep
// the result inside its folder.
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Shared/Base/Date.h"
#include "Shared/Base/Logger.h"
#include "Shared/Base/Mutex.h"
#include "Shared/Records/PendingOperation.h"
#include "Shared/Records/StorageNode.h"
#include "Shared/Replica/ReplicaConnection.h"
#include "Shared/Replica/ReplicaDriveHealth.h"

namespace varnel {

class ReplicaStoreTestAccess;

class ReplicaNamespace {
 public:
  // The three tables with the node columns.
  enum class NodeTable { node, confirmedNode, bootstrapNode };
  // Whether an upsert replaces a stored row whatever its metadata version,
  // or only when the new version is at least the stored one.
  enum class UpsertCondition { always, onlyIfNewer };

  // The oldest pending createFile of a node that has an upload row.
  struct PendingCreateUpload {
    std::string operationId;
    std::string localPath;
    std::string uploadState;
    bool quotaPaused = false;
    bool operator==(const PendingCreateUpload&) const = default;
  };

  // Told that an operation of the Drive (of any Drive when the identifier
  // is empty) falls due at `due`; called where the queue's listeners are
  // (see ReplicaQueue). Empty: nobody listens.
  using QueuedAnnouncer = std::function<void(std::string_view driveId, Date due)>;

  // `connection` and `health` outlive this.
  ReplicaNamespace(ReplicaConnection& connection, ReplicaDriveHealth& health,
                   QueuedAnnouncer announceQueued);
  ReplicaNamespace(const ReplicaNamespace&) = delete;
  ReplicaNamespace& operator=(const ReplicaNamespace&) = delete;

  std::optional<StorageNode> node(std::string_view id);
  std::optional<StorageNode> anyNode(std::string_view id);
  std::optional<StorageNode> confirmedNode(std::string_view id);
  // Live children, by name without regard to ASCII case, then identifier;
  // one node per exact name (the one preferredNode chooses): a node the
  // service made for a local create whose commit has not happened yet is
  // never listed beside the local one. While a create that was sent waits
  // for its answer, a node that may be its result (see
  // ReplicaQueue::recordCreateSent) is left out under any name: the local
  // node stands for it, and the user acts on that one only.
  std::vector<StorageNode> children(std::string_view driveId,
                                    const std::optional<std::string>& parentId);
  // Of live nodes of one name in one folder, the one a lookup finds: the one
  // with a local change waiting (what the user made), else the lowest
  // identifier. `sameName` must not be empty.
  StorageNode preferredNode(const std::vector<StorageNode>& sameName);
  // Live nodes of exactly this name (byte for byte) in the folder, without
  // those children() leaves out.
  std::vector<StorageNode> liveNodesNamed(std::string_view driveId,
                                          const std::optional<std::string>& parentId,
                                          std::string_view name);
  // Live children whose names may be canonically equivalent to `name`
  // without being the same bytes, as (identifier, name) pairs by name, then
  // identifier, without those children() leaves out. The caller compares
  // them; this only leaves out what cannot match, so a lookup that misses
  // need not read the whole folder.
  std::vector<std::pair<std::string, std::string>> equivalentNameCandidates(
      std::string_view driveId, const std::optional<std::string>& parentId, std::string_view name);
  // Live children named `name` + ".sb-" + anything (safe-save temporaries
  // of `name`), by name then identifier.
  std::vector<StorageNode> safeSaveTemporariesOf(std::string_view driveId,
                                                 const std::optional<std::string>& parentId,
                                                 std::string_view name);
  bool hasPendingOperation(std::string_view nodeId);
  std::optional<PendingOperationKind> pendingCreateKind(std::string_view nodeId);
  std::optional<PendingCreateUpload> pendingCreateUpload(std::string_view nodeId);
  // The live node the identifier leads to now, following completed creates;
  // the identifier is resolved and the node read under one hold of the lock.
  std::optional<StorageNode> resolvedNode(std::string_view nodeId);
  // The identifier a node has now, following completed creates; an
  // identifier no create replaced comes back as it is. A caller that holds
  // the connection's lock keeps the answer true until it lets go.
  std::string currentNodeId(std::string_view nodeId) const;
  // The same without the hold, so it never waits behind a change: the map
  // alone, which may run ahead of or behind the committed rows a reader
  // beside the writer sees.
  std::string mappedNodeId(std::string_view nodeId) const;
  // The optimistic identifier a create that committed as `nodeId` had, if
  // any. It never waits on the connection's lock, so it can be asked while
  // a caller holds its own.
  std::optional<std::string> replacedNodeId(std::string_view nodeId) const;
  // Records that a create committed under a new identifier; taken under the
  // connection's lock, so a holder of it sees the replacement together with
  // the rows of the commit.
  void recordCompletedNodeId(std::string oldId, std::string newId);
  // Live nodes of the Drive.
  std::int64_t liveNodeCount(std::string_view driveId);

  // The folder and its ancestors; a cycle throws PosixError(EINVAL).
  std::set<std::string> ancestorIds(std::string_view folderId);

  // Row writers: single statements, called inside a caller's transaction.
  void upsertNode(const StorageNode& node, NodeTable table, UpsertCondition condition);
  // Every node that `select` (what follows "SELECT " + kNodeColumns, with a
  // WHERE clause) finds, upserted into `table` without the version guard as
  // upsertNode would one by one, in one statement: however many rows it
  // moves, none of them passes through memory.
  void upsertNodesFrom(NodeTable table, std::string_view select,
                       const ReplicaConnection::Bindings& bindings);
  void insertPendingOperation(const PendingOperation& operation);
  // Throws ENOTDIR (the folder is in another Drive or not a folder) or
  // EEXIST (a live node other than `excluding` has the name).
  void ensureNameAvailable(std::string_view driveId, const std::optional<std::string>& parentId,
                           std::string_view name,
                           const std::optional<std::string>& excluding = std::nullopt);
  // Deletes all of the node's operations when every one is a pending
  // createFile, rename or move; otherwise throws EBUSY.
  void dropCancellableOperations(std::string_view nodeId);

  // Local changes: each checks requireWritable, then runs one transaction.
  // Identifiers of creates that have committed since the caller read them
  // are followed to the service's identifiers. A create given `committedAt`
  // stores there the process's commit count its commit made
  // (ReplicaConnection::latestCommitInProcess). A create given
  // `requireWritable` runs it, under the create's hold, in place of the
  // Drive's own check: a caller that serves the Drive with a permission of
  // its own decides there, in the read the create makes anyway.
  StorageNode createItem(std::string_view driveId, const std::optional<std::string>& parentId,
                         std::string_view name, StorageNodeKind kind,
                         const std::optional<std::string>& localPath,
                         std::uint64_t* committedAt = nullptr,
                         const std::function<void()>& requireWritable = nullptr);
  void renameOrMove(std::string_view nodeId, const std::optional<std::string>& parentId,
                    std::string_view name);
  void removeNode(std::string_view nodeId);

  // The payload of a create, rename or move: {"name":…, "parentId":…|null}.
  // Throws PosixError(EILSEQ) when the texts are not valid UTF-8.
  static std::string namePayload(std::string_view name, const std::optional<std::string>& parentId);

 private:
  friend class ReplicaStoreTestAccess;

  using Binding = ReplicaConnection::Binding;
  using Bindings = ReplicaConnection::Bindings;
  using Hold = ReplicaConnection::Hold;

  // Live nodes of the folder (of that name only, given one) that may be
  // the result of a create sent and not yet answered.
  std::set<std::string> awaitedCreateResults(std::string_view driveId,
                                             const std::optional<std::string>& parentId,
                                             const std::optional<std::string_view>& name);
  // Follows completed creates to the identifier the node has now.
  std::string resolvedNodeId(std::string_view nodeId) const REQUIRES(connection_.lock());
  std::optional<std::string> resolvedParentId(const std::optional<std::string>& parentId) const
      REQUIRES(connection_.lock());

  ReplicaConnection& connection_;
  ReplicaDriveHealth& health_;
  const QueuedAnnouncer announceQueued_;
  // Taken alone or inside the connection's lock; recorded under both, so its holder
  // sees the replacement together with the rows of its commit.
  mutable Mutex completedLock_ ACQUIRED_AFTER(connection_.lock());
  // Optimistic identifier -> the identifier its committed create took, and
  // back.
  std::unordered_map<std::string, std::string> completedNodeIds_ GUARDED_BY(completedLock_);
  std::unordered_map<std::string, std::string> replacedNodeIds_ GUARDED_BY(completedLock_);
  Logger logger_{"replica"};
};

}  // namespace varnel
