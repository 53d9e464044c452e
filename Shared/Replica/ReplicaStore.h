#pragma once

// One connection to the replica database "replica.sqlite", which both
// programs open. The schema, the metadata keys and the stored value forms are
// the contract between them and with databases that already exist.
//
// The statements run on one ReplicaConnection (its lock, transactions and
// durability are described there); callers get named operations, never
// statements.
//
// Names are stored exactly as they come (the service may send "/", NUL, "."
// or ".."); nothing here turns a name into a path. Code that does must keep
// the result inside its folder.
//
// The operations are grouped by concern over several source files:
// ReplicaStore.cc and the others named below. The namespace
// (ReplicaNamespace) and extended attributes (ReplicaExtendedAttributes)
// are parts of their own over the same connection.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Shared/Base/Date.h"
#include "Shared/Base/FileDescriptor.h"
#include "Shared/Base/Logger.h"
#include "Shared/Base/Mutex.h"
#include "Shared/Records/ActivityKind.h"
#include "Shared/Records/DrivePermission.h"
#include "Shared/Records/PendingOperation.h"
#include "Shared/Records/ProxyState.h"
#include "Shared/Records/ReplacementOverlay.h"
#include "Shared/Records/StorageNode.h"
#include "Shared/Records/SyncPullStall.h"
#include "Shared/Replica/RemoteChange.h"
#include "Shared/Replica/ReplicaBinding.h"
#include "Shared/Replica/ReplicaConnection.h"
#include "Shared/Replica/ReplicaDriveHealth.h"
#include "Shared/Replica/ReplicaExtendedAttributes.h"
#include "Shared/Replica/ReplicaNamespace.h"
#include "Shared/Replica/ReplicaRemoteState.h"
#include "Shared/Replica/ReplicaStaging.h"
#include "Shared/Replica/SQLiteError.h"
#include "Shared/Replica/SQLiteStatement.h"
#include "Shared/Replica/SQLiteStatementCache.h"
#include "Shared/Support/GroupSync.h"

struct sqlite3;

namespace varnel {

class ReplicaStoreTestAccess;

class ReplicaStore {
 public:
  using Binding = ReplicaBinding;
  using Bindings = std::vector<Binding>;
  // Gives the owner name that conflicted-copy names carry, or nothing.
  using OwnerProvider = std::function<std::optional<std::string>()>;

  // Opens the connection (see ReplicaConnection).
  ReplicaStore(std::filesystem::path databaseURL, OwnerProvider conflictCopyOwner = {});
  ~ReplicaStore();
  ReplicaStore(const ReplicaStore&) = delete;
  ReplicaStore& operator=(const ReplicaStore&) = delete;

  // The connection: transactions, metadata, activity and diagnostics.
  ReplicaConnection& connection() { return connection_; }
  // The Drive's access and the organization's storage usage.
  ReplicaDriveHealth& health() { return health_; }
  // The node rows, the local changes to them and the identifiers creates
  // took when they committed.
  ReplicaNamespace& nodes() { return nodes_; }
  // The nodes' extended attributes.
  ReplicaExtendedAttributes& attributes() { return attributes_; }
  // What the service reports: change pages, bootstraps and cursors.
  ReplicaRemoteState& remote() { return remote_; }
  // Staged writes, upload rows and sessions, staging files and unsent
  // changes.
  ReplicaStaging& staging() { return staging_; }

  // The owner name for conflicted copies; nothing without a provider.
  std::optional<std::string> conflictCopyOwner() const;

  // ==== Staged writes, queue, cleanup, proxies, replacements, revocation,
  // ==== conflicts (ReplicaStoreStaging.cc, ReplicaStoreQueue.cc,
  // ==== ReplicaStoreCleanup.cc, ReplicaStoreProxies.cc,
  // ==== ReplicaStoreReplacement.cc, ReplicaStoreRevocation.cc,
  // ==== ReplicaStoreConflicts.cc)

  // (optimistic identifier, identifier that replaced it).
  using NodeIdReplacement = std::pair<std::string, std::string>;

  // -- Operation queue (ReplicaStoreQueue.cc) --

  // Due operations of the Drive in queue order. A failure while reading
  // throws; a shorter list is never returned.
  std::vector<PendingOperation> dueOperations(std::string_view driveId, Date now);
  // The earliest time after `after` at which a pending, sendable operation
  // of the Drive falls due, or nothing.
  std::optional<Date> nextAttemptAfter(std::string_view driveId, Date after);
  // Told, with the time it falls due, of each operation this store queues
  // for the Drive and of each upload it makes sendable, so the Drive's sync
  // engine need not wait for its next idle pass to see them. Called on the
  // writer's thread, possibly inside its transaction and under the store's
  // lock: a listener only takes note and never calls the store. Returns the
  // token that removes it.
  using QueueListener = std::function<void(Date due)>;
  std::uint64_t addQueueListener(std::string driveId, QueueListener listener);
  void removeQueueListener(std::uint64_t token);
  // True when nothing blocks the operation: no earlier operation of its
  // node, in any state, and no create of its parent folder waiting.
  bool nothingBlocks(const PendingOperation& operation);
  void requeueInFlightOperations(std::string_view driveId);
  // Applies an accepted operation; returns the identifier replacement when
  // a create committed under the service's identifier. Nothing is stored
  // when it throws.
  std::optional<NodeIdReplacement> commitOperation(const PendingOperation& operation,
                                                   const std::optional<StorageNode>& node);
  // The payload to send for the operation: a "parentId" that names an
  // optimistic identifier whose create has committed is replaced by the
  // committed identifier. The sync engine builds its command from this.
  std::string resolvedPayload(const PendingOperation& operation);
  // What the claim makes of the first free due operation it finds.
  enum class ClaimDecision { claim, skip, stop };
  // One claim, in one immediate transaction: operations of the Drive left in
  // flight past their lease (before `now`), other than the `held` ones the
  // caller is still pushing, become pending again; then the due operations
  // are walked in queue order, passing over those with blockers, and each
  // free one is shown to `decide` (which may read the store): `claim` leases
  // it ('in_flight', was_claimed 1, next_attempt_at `leaseEnd`) and ends the
  // walk, `stop` ends it with nothing claimed, `skip` goes on to the next.
  // Returns the operation as read before the claim; nothing when none was
  // claimed, or when the lease changed no row (another writer took it).
  // Any failure rolls everything back and is thrown.
  std::optional<PendingOperation> claimDueOperation(
      std::string_view driveId, Date now, Date leaseEnd, const std::set<std::string>& held,
      const std::function<ClaimDecision(const PendingOperation&)>& decide);
  // Puts a claimed operation back to pending, due now, without counting an
  // attempt; a row no longer in flight is left alone.
  void releaseClaim(std::string_view operationId);
  // The delay before attempt `attempt` is due: min(2^attempt, 300) s, never
  // below 1 s, and exact (no overflow) for any attempt count.
  static double retryDelaySeconds(std::int64_t attempt);
  // A missing row changes nothing.
  void scheduleRetry(std::string_view operationId, std::int64_t attempt,
                     const std::exception_ptr& error);
  void pauseForQuota(std::string_view operationId);
  // -- Proxy tables (ReplicaStoreProxies.cc) --

  void saveProxyStates(const std::vector<ProxyState>& states, std::string_view driveId);
  void resetProxies(std::string_view driveId);
  void recordProxyCollisions(std::string_view driveId, const std::optional<std::string>& parentId,
                             const std::map<std::string, std::vector<std::string>>& collisions);

  // -- Replacements on save (ReplicaStoreReplacement.cc) --

  // Each takes identifiers as the volume may still hold them (a create's
  // own, after it committed as another) and resolves them under the lock.
  // (new file's node, now gone; committed node that took its place).
  std::optional<NodeIdReplacement> acceptSafeSaveReplacement(std::string_view removing);
  // (moved file's node, now gone; replaced node, which keeps its place).
  NodeIdReplacement acceptAtomicReplacement(std::string_view source, std::string_view target);
  void acceptDirectoryReplacement(std::string_view source, std::string_view target);

  // -- Revocation (ReplicaStoreRevocation.cc) --

  void markDriveRevoked(std::string_view driveId, std::string_view organizationId);

  // -- Conflicts (ReplicaStoreConflicts.cc) --

  // A change that failed (or was refused as a conflict) this many times is
  // given up: a create that is still refused goes no further.
  static constexpr std::int64_t kAttemptsBeforeGivingUp = 10;

  // Returns the fixed sentence naming the resolution. A change it sends
  // again keeps counting: it is the operation's attempt `attemptCount` + 1,
  // due after that attempt's retry delay, so a service that refuses it
  // every time costs a bounded number of attempts, uploads and names.
  std::string reconcileConflict(const PendingOperation& operation);
  void restoreConfirmedState(const PendingOperation& operation);
  // A content change whose file was deleted here since: the deletion
  // supersedes it, so it is dropped (its staged bytes with it) and the
  // deletion is sent next; a create that never opened a session is dropped
  // with the file's whole queue and row. False, and nothing changed, while
  // the file lives or for a create with a session (which goes through).
  bool dropChangeOfDeletedFile(const PendingOperation& operation);

 private:
  friend class ReplicaStoreTestAccess;

  using Hold = ReplicaConnection::Hold;
  using NodeTable = ReplicaNamespace::NodeTable;
  using UpsertCondition = ReplicaNamespace::UpsertCondition;
  using PendingCreateUpload = ReplicaNamespace::PendingCreateUpload;
  using UploadSession = ReplicaStaging::UploadSession;

  // Declared first: every other member may use it until it is destroyed.
  ReplicaConnection connection_;
  ReplicaDriveHealth health_{connection_};
  ReplicaNamespace nodes_{connection_, health_, [this](std::string_view driveId, Date due) {
                            announceQueued(driveId, due);
                          }};
  ReplicaExtendedAttributes attributes_{connection_, nodes_};
  ReplicaRemoteState remote_{connection_, nodes_};
  ReplicaStaging staging_;
  OwnerProvider conflictCopyOwner_;
  // Queue listeners by token: the Drive each is for, and the listener.
  mutable Mutex listenersLock_ ACQUIRED_AFTER(connection_.lock());
  std::uint64_t nextListenerToken_ GUARDED_BY(listenersLock_) = 0;
  std::map<std::uint64_t, std::pair<std::string, QueueListener>> queueListeners_
      GUARDED_BY(listenersLock_);
  Logger logger_{"replica"};

  // Tells the Drive's queue listeners (every listener when `driveId` is
  // empty) that an operation falls due at `due`.
  void announceQueued(std::string_view driveId, Date due);

  // ---- Staged writes, queue and cleanup ----
  // A place in the queue's order: (created_at, id).
  using QueuePlace = std::pair<double, std::string>;
  // Due operations in queue order after `after` (from the start without
  // one), at most `limit` (-1: all).
  std::vector<PendingOperation> dueOperationsPage(std::string_view driveId, Date now,
                                                  const std::optional<QueuePlace>& after,
                                                  std::int64_t limit);
  void replaceNodeIdentifier(const std::string& oldId, const std::string& newId,
                             const std::optional<StorageNode>& previous,
                             const StorageNode& returned);
};

}  // namespace varnel
