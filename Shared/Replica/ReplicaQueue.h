#pragma once

// The queue of local changes: which operations are due, whether one may be
// sent, its claim, what the replica becomes once the service accepted one,
// when a failed one is tried again; and the paths that turn the queue
// around: saves that replace a document (ReplicaQueueReplacement.cc), a
// Drive the account lost (ReplicaQueueRevocation.cc) and operations the
// service refused as conflicts (ReplicaQueueConflicts.cc).
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Shared/Base/Date.h"
#include "Shared/Base/Logger.h"
#include "Shared/Base/Mutex.h"
#include "Shared/Records/PendingOperation.h"
#include "Shared/Records/StorageNode.h"
#include "Shared/Replica/ReplicaConnection.h"
#include "Shared/Replica/ReplicaDriveHealth.h"
#include "Shared/Replica/ReplicaExtendedAttributes.h"
#include "Shared/Replica/ReplicaNamespace.h"
#include "Shared/Replica/ReplicaStaging.h"

namespace varnel {

class ReplicaQueue {
 public:
  // Gives the owner name that conflicted-copy names carry, or nothing.
  using OwnerProvider = std::function<std::optional<std::string>()>;
  // (optimistic identifier, identifier that replaced it).
  using NodeIdReplacement = std::pair<std::string, std::string>;

  // The parts outlive this.
  ReplicaQueue(ReplicaConnection& connection, ReplicaDriveHealth& health, ReplicaNamespace& nodes,
               ReplicaExtendedAttributes& attributes, ReplicaStaging& staging,
               OwnerProvider conflictCopyOwner);
  ReplicaQueue(const ReplicaQueue&) = delete;
  ReplicaQueue& operator=(const ReplicaQueue&) = delete;

  // The owner name for conflicted copies; nothing without a provider.
  std::optional<std::string> conflictCopyOwner() const;

  // Due operations of the Drive in queue order. A failure while reading
  // throws; a shorter list is never returned.
  std::vector<PendingOperation> dueOperations(std::string_view driveId, Date now);
  // The earliest time after `after` at which a pending, sendable operation
  // of the Drive falls due, or nothing.
  std::optional<Date> nextAttemptAfter(std::string_view driveId, Date after);
  // Told, with the time it falls due, of each operation the replica queues
  // for the Drive and of each upload it makes sendable, so the Drive's sync
  // engine need not wait for its next idle pass to see them. Called on the
  // writer's thread, possibly inside its transaction and under the
  // connection's lock: a listener only takes note and never calls the
  // replica. Returns the token that removes it.
  using QueueListener = std::function<void(Date due)>;
  std::uint64_t addQueueListener(std::string driveId, QueueListener listener);
  void removeQueueListener(std::uint64_t token);
  // Tells the Drive's queue listeners (every listener when `driveId` is
  // empty) that an operation falls due at `due`.
  void announceQueued(std::string_view driveId, Date due);
  // Told of each node of the Drive whose local change the replica undid or
  // took away (a refused or abandoned change reconciled, a revoked Drive's
  // staged edits kept aside): what a reader was shown of it may be gone
  // from the replica. Called on the writer's thread once the change
  // committed, with no lock of the replica held, so a listener may take the
  // locks it holds across replica calls. Returns the token that removes it.
  using NodeResetListener = std::function<void(const std::string& nodeId)>;
  std::uint64_t addNodeResetListener(std::string driveId, NodeResetListener listener);
  void removeNodeResetListener(std::uint64_t token);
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
  // Notes, before a create goes out, where its `payload` asks the service
  // to make the node: a node the change feed brings there before the answer
  // may be the create's result, and the listing leaves it out until the
  // answer comes (ReplicaNamespace::children). Each send is kept under the
  // operation's current key, so a name given before a resend still counts.
  // Nothing is noted for another kind, or for a payload without a name.
  void recordCreateSent(const PendingOperation& operation, std::string_view payload);
  // What the claim makes of the first free due operation it finds.
  enum class ClaimDecision { claim, skip, stop };
  // One claim, in one immediate transaction: operations of the Drive left in
  // flight past their lease (before `now`), other than the `held` ones the
  // caller is still pushing, become pending again; then the due operations
  // are walked in queue order, passing over the `held` ones (due again
  // before their push has ended) and those with blockers, and each
  // free one is shown to `decide` (which may read the replica): `claim`
  // leases it ('in_flight', was_claimed 1, next_attempt_at `leaseEnd`) and
  // ends the walk, `stop` ends it with nothing claimed, `skip` goes on to
  // the next. Returns the operation as read before the claim; nothing when
  // none was claimed, or when the lease changed no row (another writer took
  // it). Any failure rolls everything back and is thrown.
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

  // -- Replacements on save (ReplicaQueueReplacement.cc) --

  // Each takes identifiers as the volume may still hold them (a create's
  // own, after it committed as another) and resolves them under the lock.
  // (new file's node, now gone; committed node that took its place).
  std::optional<NodeIdReplacement> acceptSafeSaveReplacement(std::string_view removing);
  // (moved file's node, now gone; replaced node, which keeps its place).
  NodeIdReplacement acceptAtomicReplacement(std::string_view source, std::string_view target);
  void acceptDirectoryReplacement(std::string_view source, std::string_view target);

  // -- Revocation (ReplicaQueueRevocation.cc) --

  void markDriveRevoked(std::string_view driveId, std::string_view organizationId);

  // -- Conflicts (ReplicaQueueConflicts.cc) --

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
  // Of the nodes named, one alive in a removed folder, and every live child
  // of one that is a removed folder, goes to the nearest folder above that
  // is still there (the Drive's root at worst), under its own name when
  // that is free there and a conflicted-copy name otherwise: its live row
  // at once, and a move queued, due at `due` (or folded into its create
  // never sent). Inside the caller's transaction. A removal the service's
  // changes brought (`fromService`) keeps only the children the user changed
  // here, unless the folder's removal was queued here too.
  enum class RemovalSeen { here, fromService };
  void keepOutOfRemovedFolders(const std::vector<std::string>& nodeIds, Date due,
                               RemovalSeen seen = RemovalSeen::here);

 private:
  using Binding = ReplicaConnection::Binding;
  using Hold = ReplicaConnection::Hold;
  using NodeTable = ReplicaNamespace::NodeTable;
  using UpsertCondition = ReplicaNamespace::UpsertCondition;
  using PendingCreateUpload = ReplicaNamespace::PendingCreateUpload;
  using UploadSession = ReplicaStaging::UploadSession;

  // Tells the Drive's node reset listeners of each of `nodeIds`.
  void announceReset(std::string_view driveId, const std::vector<std::string>& nodeIds);

  // A place in the queue's order: (created_at, id).
  using QueuePlace = std::pair<double, std::string>;
  // Due operations in queue order after `after` (from the start without
  // one), at most `limit` (-1: all).
  std::vector<PendingOperation> dueOperationsPage(std::string_view driveId, Date now,
                                                  const std::optional<QueuePlace>& after,
                                                  std::int64_t limit);
  // The rows of commitOperation(), as one transaction.
  std::optional<NodeIdReplacement> commitOperationRows(const PendingOperation& operation,
                                                       const std::optional<StorageNode>& returned);
  // Rebases the node's next operation onto `returned`, what a commit left on
  // the service, and makes it due at `now`; an edit staged over another
  // version keeps that version as its base.
  void rebaseNextOperation(const StorageNode& returned, double now);
  void replaceNodeIdentifier(const std::string& oldId, const std::string& newId,
                             const std::optional<StorageNode>& previous,
                             const StorageNode& returned);
  // A new folder's identifier in its children's rows and in the queued
  // commands that name it as their parent.
  void replaceParentIdentifier(const std::string& oldId, const std::string& newId,
                               const StorageNode& returned);

  ReplicaConnection& connection_;
  ReplicaDriveHealth& health_;
  ReplicaNamespace& nodes_;
  ReplicaExtendedAttributes& attributes_;
  ReplicaStaging& staging_;
  const OwnerProvider conflictCopyOwner_;
  // Queue listeners by token: the Drive each is for, and the listener.
  mutable Mutex listenersLock_ ACQUIRED_AFTER(connection_.lock());
  std::uint64_t nextListenerToken_ GUARDED_BY(listenersLock_) = 0;
  std::map<std::uint64_t, std::pair<std::string, QueueListener>> queueListeners_
      GUARDED_BY(listenersLock_);
  // Node reset listeners by token (from the same count). Called after their
  // lock is let go: a listener may wait for a lock whose holder waits for
  // the replica, which may be announcing a queued operation.
  mutable Mutex resetListenersLock_;
  std::map<std::uint64_t, std::pair<std::string, NodeResetListener>> resetListeners_
      GUARDED_BY(resetListenersLock_);
  Logger logger_{"replica"};
};

}  // namespace varnel
