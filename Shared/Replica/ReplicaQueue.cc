// The queue of local changes: which operations are due, whether one may be
// sent, what the replica becomes once the service accepted one, and when a
// failed one is tried again.
#include "Shared/Replica/ReplicaQueue.h"

#include <sqlite3.h>

#include <algorithm>

#include "Shared/Base/Error.h"
#include "Shared/Base/JsonFields.h"
#include "Shared/Records/StorageClientError.h"
#include "Shared/Replica/ReplicaValues.h"
#include "Shared/Support/IncomingNames.h"
#include "Shared/Support/SyncPoint.h"

namespace varnel {

namespace {

constexpr std::size_t kLastErrorCharacters = 1024;
constexpr std::int64_t kClaimPageSize = 32;
constexpr double kMaximumRetryDelay = 300;
constexpr const char* kQuotaMessage = "Storage full \xE2\x80\x94 upload paused";

bool carriesContent(PendingOperationKind kind) {
  return kind == PendingOperationKind::createFile || kind == PendingOperationKind::replaceContent;
}

// The payload with its "parentId" replaced, or nothing when it names no
// such parent (or is no JSON object at all: it is then sent as it is).
std::optional<std::string> payloadWithParent(
    const std::string& payload,
    const std::function<std::optional<std::string>(const std::string&)>& replacement) {
  Json json = Json::parse(payload, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  auto it = json.find("parentId");
  if (it == json.end() || !it->is_string()) return std::nullopt;
  std::optional<std::string> next = replacement(it->get<std::string>());
  if (!next) return std::nullopt;
  *it = *next;
  return json.dump();
}

// The Drive's operations the claim may send once due (bindings: the Drive,
// then the time that the condition after this text compares with): pending,
// not paused for quota, and not an upload still open for writing.
constexpr std::string_view kSendableOperations =
    "FROM pending_operation p\nLEFT JOIN upload u ON u.operation_id = p.id\n"
    "WHERE p.drive_id = ?\n  AND (u.operation_id IS NULL OR u.state <> 'open')\n"
    "  AND p.state = 'pending'\n  AND p.quota_paused = 0\n";

}  // namespace

ReplicaQueue::ReplicaQueue(ReplicaConnection& connection, ReplicaDriveHealth& health,
                           ReplicaNamespace& nodes, ReplicaExtendedAttributes& attributes,
                           ReplicaStaging& staging, OwnerProvider conflictCopyOwner)
    : connection_(connection),
      health_(health),
      nodes_(nodes),
      attributes_(attributes),
      staging_(staging),
      conflictCopyOwner_(std::move(conflictCopyOwner)) {}

std::optional<std::string> ReplicaQueue::conflictCopyOwner() const {
  if (!conflictCopyOwner_) return std::nullopt;
  return conflictCopyOwner_();
}

std::vector<PendingOperation> ReplicaQueue::dueOperations(std::string_view driveId, Date now) {
  return dueOperationsPage(driveId, now, std::nullopt, -1);
}

std::vector<PendingOperation> ReplicaQueue::dueOperationsPage(
    std::string_view driveId, Date now, const std::optional<QueuePlace>& after,
    std::int64_t limit) {
  std::vector<PendingOperation> result;
  connection_.forEachRow(
      std::string("SELECT id, idempotency_key, drive_id, node_id, kind, payload,\n"
                  "       base_metadata_version, base_content_version_id, created_at,\n"
                  "       attempt_count, next_attempt_at, last_error\n")
          .append(kSendableOperations)
          // Not through the index of due times: the queue's order, which
          // pending_operation_queue holds, lets a page end after its first
          // rows instead of sorting every due one.
          .append("  AND +next_attempt_at <= ?\n"
                  "  AND (? IS NULL OR p.created_at > ? OR (p.created_at = ? AND p.id > ?))\n"
                  "ORDER BY created_at, id\nLIMIT ?"),
      {Binding::text(std::string(driveId)), Binding::real(now.secondsSince1970()),
       after ? Binding::int64(1) : Binding::int64(std::nullopt),
       Binding::real(after ? after->first : 0), Binding::real(after ? after->first : 0),
       Binding::text(after ? after->second : std::string()), Binding::int64(limit)},
      [&](const SQLiteStatement& s) {
        std::optional<PendingOperationKind> kind = pendingOperationKindFromText(s.text(4));
        if (!kind) return;
        PendingOperation op;
        op.id = s.text(0);
        op.idempotencyKey = s.text(1);
        op.driveId = s.text(2);
        op.nodeId = s.text(3);
        op.kind = *kind;
        op.payload = s.blob(5);
        op.baseMetadataVersion = s.optionalInt64(6);
        op.baseContentVersionId = s.optionalText(7);
        op.createdAt = Date::fromSecondsSince1970(s.real(8));
        op.attemptCount = s.int64(9);
        op.nextAttemptAt = Date::fromSecondsSince1970(s.real(10));
        op.lastError = s.optionalText(11);
        result.push_back(std::move(op));
      });
  return result;
}

std::optional<Date> ReplicaQueue::nextAttemptAfter(std::string_view driveId, Date after) {
  std::optional<Date> next;
  // The first in the index of due times, not MIN(): MIN() would read every
  // later row before answering.
  connection_.forEachRow(
      std::string("SELECT next_attempt_at\n")
          .append(kSendableOperations)
          .append("  AND next_attempt_at > ?\nORDER BY next_attempt_at\nLIMIT 1"),
      {Binding::text(std::string(driveId)), Binding::real(after.secondsSince1970())},
      [&](const SQLiteStatement& s) { next = Date::fromSecondsSince1970(s.real(0)); });
  return next;
}

std::uint64_t ReplicaQueue::addQueueListener(std::string driveId, QueueListener listener) {
  MutexLock hold(listenersLock_);
  const std::uint64_t token = ++nextListenerToken_;
  queueListeners_.emplace(token, std::make_pair(std::move(driveId), std::move(listener)));
  return token;
}

void ReplicaQueue::removeQueueListener(std::uint64_t token) {
  MutexLock hold(listenersLock_);
  queueListeners_.erase(token);
}

std::uint64_t ReplicaQueue::addNodeResetListener(std::string driveId, NodeResetListener listener) {
  std::uint64_t token = 0;
  {
    MutexLock hold(listenersLock_);
    token = ++nextListenerToken_;
  }
  MutexLock hold(resetListenersLock_);
  resetListeners_.emplace(token, std::make_pair(std::move(driveId), std::move(listener)));
  return token;
}

void ReplicaQueue::removeNodeResetListener(std::uint64_t token) {
  MutexLock hold(resetListenersLock_);
  resetListeners_.erase(token);
}

void ReplicaQueue::announceReset(std::string_view driveId,
                                 const std::vector<std::string>& nodeIds) {
  if (nodeIds.empty()) return;
  std::vector<NodeResetListener> listeners;
  {
    MutexLock hold(resetListenersLock_);
    for (const auto& [token, entry] : resetListeners_) {
      if (entry.first == driveId) listeners.push_back(entry.second);
    }
  }
  for (const NodeResetListener& listener : listeners) {
    for (const std::string& nodeId : nodeIds) listener(nodeId);
  }
}

void ReplicaQueue::announceQueued(std::string_view driveId, Date due) {
  MutexLock hold(listenersLock_);
  for (const auto& [token, entry] : queueListeners_) {
    if (driveId.empty() || entry.first == driveId) entry.second(due);
  }
}

bool ReplicaQueue::nothingBlocks(const PendingOperation& operation) {
  Hold hold(connection_);
  const double created = operation.createdAt.secondsSince1970();
  SQLiteStatement s = connection_.prepare(
      "SELECT\n  EXISTS (\n    SELECT 1 FROM pending_operation earlier\n"
      "    WHERE earlier.node_id = ?\n      AND (\n        earlier.created_at < ?\n"
      "        OR (earlier.created_at = ? AND earlier.id < ?)\n      )\n  ),\n"
      "  EXISTS (\n    SELECT 1\n    FROM node child\n    JOIN pending_operation parent_operation\n"
      "      ON parent_operation.node_id = child.parent_id\n    WHERE child.id = ?\n"
      "      AND parent_operation.kind IN (?, ?)\n  ),\n"
      // A copy the mount helper is still bringing in is sent once it takes
      // its own name; its children wait on its create above.
      "  EXISTS (SELECT 1 FROM node WHERE id = ? AND substr(name, 1, ?) = ?)",
      {Binding::text(operation.nodeId), Binding::real(created), Binding::real(created),
       Binding::text(operation.id), Binding::text(operation.nodeId), Binding::text("createFile"),
       Binding::text("createFolder"), Binding::text(operation.nodeId),
       Binding::int64(static_cast<std::int64_t>(IncomingNames::kPrefix.size())),
       Binding::text(IncomingNames::kPrefix)});
  if (!s.step()) throw connection_.lastError();
  return s.int64(0) == 0 && s.int64(1) == 0 && s.int64(2) == 0;
}

void ReplicaQueue::requeueInFlightOperations(std::string_view driveId) {
  connection_.execute(
      "UPDATE pending_operation SET state = 'pending', next_attempt_at = ?\n"
      "WHERE state = 'in_flight' AND drive_id = ?",
      {Binding::real(Date::now().secondsSince1970()), Binding::text(std::string(driveId))});
}

void ReplicaQueue::replaceNodeIdentifier(const std::string& oldId, const std::string& newId,
                                         const std::optional<StorageNode>& previous,
                                         const StorageNode& returned) {
  const Binding from = Binding::text(oldId);
  const Binding to = Binding::text(newId);
  connection_.execute("UPDATE OR REPLACE extended_attribute SET node_id = ? WHERE node_id = ?",
                      {to, from});
  connection_.execute("UPDATE pending_operation SET node_id = ? WHERE node_id = ?", {to, from});
  // A file has no children, and no queued command names it as a parent:
  // the rewrites below read the whole queue and every confirmed row, under
  // the replica's lock, for each new file uploaded.
  if (returned.kind == StorageNodeKind::folder) replaceParentIdentifier(oldId, newId, returned);
  connection_.execute("DELETE FROM node WHERE id = ?", {from});
  if (previous) {
    StorageNode merged = returned;
    merged.parentId = previous->parentId;
    merged.name = previous->name;
    merged.updatedAt = previous->updatedAt;
    merged.deleted = returned.deleted || previous->deleted;
    nodes_.upsertNode(merged, NodeTable::node, UpsertCondition::always);
  }
}

void ReplicaQueue::replaceParentIdentifier(const std::string& oldId, const std::string& newId,
                                           const StorageNode& returned) {
  const Binding from = Binding::text(oldId);
  const Binding to = Binding::text(newId);
  // The children of a new folder follow it, in the live rows and in the
  // queued commands that name it as their parent; otherwise they would drop
  // out of its listing and their creates would name a parent the service
  // never issued. This holds across restarts, where the in-memory map of
  // completed identifiers is gone. (A folder's children are of its Drive,
  // which lets the live rows be found through node_parent.)
  connection_.execute("UPDATE node SET parent_id = ? WHERE drive_id = ? AND parent_id = ?",
                      {to, Binding::text(returned.driveId), from});
  connection_.execute("UPDATE confirmed_node SET parent_id = ? WHERE parent_id = ?", {to, from});
  std::vector<std::pair<std::string, std::string>> rewrites;
  connection_.forEachRow(
      "SELECT id, payload FROM pending_operation WHERE drive_id = ? AND instr(payload, ?) > 0",
      {Binding::text(returned.driveId), Binding::blob(oldId)}, [&](const SQLiteStatement& s) {
        auto rewritten = payloadWithParent(s.blob(1), [&](const std::string& parent) {
          return parent == oldId ? std::optional<std::string>(newId) : std::nullopt;
        });
        if (rewritten) rewrites.emplace_back(s.text(0), std::move(*rewritten));
      });
  for (const auto& [id, payload] : rewrites) {
    connection_.execute("UPDATE pending_operation SET payload = ? WHERE id = ?",
                        {Binding::blob(payload), Binding::text(id)});
  }
}

std::optional<ReplicaQueue::NodeIdReplacement> ReplicaQueue::commitOperation(
    const PendingOperation& operation, const std::optional<StorageNode>& returned) {
  std::optional<NodeIdReplacement> replacement;
  {
    // Held until the completed identifier is recorded, so no thread finds
    // the old identifier gone and not yet mapped; let go (and the commit
    // durable) before the committed staging files are removed.
    Hold hold(connection_);
    replacement = commitOperationRows(operation, returned);
    TEST_SYNC_POINT("ReplicaStore::operationCommitted");
    if (replacement) nodes_.recordCompletedNodeId(replacement->first, replacement->second);
  }
  staging_.removeCommittedStagingFiles();
  logger_.info("operation_committed", {LogField::priv("operation", operation.id)});
  return replacement;
}

std::optional<ReplicaQueue::NodeIdReplacement> ReplicaQueue::commitOperationRows(
    const PendingOperation& operation, const std::optional<StorageNode>& returned) {
  return connection_.transaction([&] {
    std::optional<NodeIdReplacement> pair;
    const double now = Date::now().secondsSince1970();
    std::optional<StorageNode> previous = nodes_.anyNode(operation.nodeId);
    if (std::optional<std::string> path = staging_.uploadRecord(operation.id)) {
      connection_.execute("INSERT OR IGNORE INTO staging_cleanup(path, created_at) VALUES(?, ?)",
                          {Binding::text(*path), Binding::real(now)});
    }
    // A replayed command is answered as it was the first time: that answer
    // can be older than what the change feed or a later change of the node
    // brought since, and must never roll the confirmed state back. The node
    // the replica goes on from is the newest of the two.
    std::optional<StorageNode> newest;
    if (returned) {
      nodes_.upsertNode(*returned, NodeTable::confirmedNode, UpsertCondition::onlyIfNewer);
      newest = nodes_.confirmedNode(returned->id).value_or(*returned);
    }
    connection_.execute("DELETE FROM pending_operation WHERE id = ?",
                        {Binding::text(operation.id)});

    if (carriesContent(operation.kind) && (returned || previous)) {
      std::optional<std::int64_t> size = returned ? returned->sizeBytes : std::nullopt;
      if (!size && previous) size = previous->sizeBytes;
      connection_.writeActivity(
          operation.kind == PendingOperationKind::createFile ? ActivityKind::uploaded
                                                             : ActivityKind::updated,
          operation.driveId, returned ? returned->id : operation.nodeId,
          returned ? returned->name : previous->name, std::nullopt, size, std::nullopt);
    }
    if (!returned) return pair;

    if (returned->id != operation.nodeId) {
      replaceNodeIdentifier(operation.nodeId, returned->id, previous, *newest);
      pair = NodeIdReplacement{operation.nodeId, returned->id};
    }
    if (carriesContent(operation.kind) && operation.baseContentVersionId &&
        returned->contentVersionId && returned->sizeBytes) {
      // Edits forked from this one while it was being sent hold its bytes
      // over the version it replaced: they now stand on the version it made.
      staging_.moveStagedSources(returned->id, *operation.baseContentVersionId,
                                 *returned->contentVersionId, *returned->sizeBytes);
    }
    if (nodes_.hasPendingOperation(returned->id)) {
      nodes_.bringContentAlong(*newest, UpsertCondition::always);
      rebaseNextOperation(*returned, now);
    }
    if (!nodes_.hasPendingOperation(returned->id))
      nodes_.upsertNode(*newest, NodeTable::node, UpsertCondition::always);
    // A removal the service holds now, or a change it carried into a folder
    // removed here since, must not leave anything of the user's out of sight.
    keepOutOfRemovedFolders({returned->id}, Date::fromSecondsSince1970(now));
    return pair;
  });
}

void ReplicaQueue::rebaseNextOperation(const StorageNode& returned, double now) {
  std::optional<std::string> id;
  std::optional<PendingOperationKind> kind;
  std::optional<std::string> source;
  connection_.forEachRow(
      "SELECT p.id, p.kind, u.source_version_id\n"
      "FROM pending_operation p\nLEFT JOIN upload u ON u.operation_id = p.id\n"
      "WHERE p.node_id = ?\nORDER BY p.created_at, p.id\nLIMIT 1",
      {Binding::text(returned.id)}, [&](const SQLiteStatement& s) {
        id = s.text(0);
        kind = pendingOperationKindFromText(s.text(1));
        source = s.optionalText(2);
      });
  if (!id) return;
  // The unchanged bytes of an edit are filled from the version it was
  // staged over. Rebased onto another one, it would put that version's
  // bytes back over whatever came since, and the service would take it. It
  // stays a change of the version it was made on: the service refuses it
  // unless it still holds that version, and the refusal keeps the edit as
  // a conflicted copy beside the file.
  if (kind == PendingOperationKind::replaceContent && source &&
      source != returned.contentVersionId) {
    connection_.execute(
        "UPDATE pending_operation\nSET base_content_version_id = ?,\n"
        "    attempt_count = 0, next_attempt_at = ?, last_error = NULL,\n    state = 'pending'\n"
        "WHERE id = ?",
        {Binding::text(source), Binding::real(now), Binding::text(*id)});
    logger_.notice("queued_edit_kept_on_its_version", {LogField::priv("operation", *id)});
    return;
  }
  connection_.execute(
      "UPDATE pending_operation\nSET base_metadata_version = ?, base_content_version_id = ?,\n"
      "    attempt_count = 0, next_attempt_at = ?, last_error = NULL,\n    state = 'pending'\n"
      "WHERE id = ?",
      {Binding::int64(returned.metadataVersion), Binding::text(returned.contentVersionId),
       Binding::real(now), Binding::text(*id)});
}

std::string ReplicaQueue::resolvedPayload(const PendingOperation& operation) {
  Hold hold(connection_);
  std::optional<std::string> rewritten =
      payloadWithParent(operation.payload, [&](const std::string& parent) {
        std::string resolved = nodes_.currentNodeId(parent);
        return resolved == parent ? std::nullopt : std::optional<std::string>(resolved);
      });
  return rewritten ? *rewritten : operation.payload;
}

void ReplicaQueue::recordCreateSent(const PendingOperation& operation, std::string_view payload) {
  const bool folder = operation.kind == PendingOperationKind::createFolder;
  if (!folder && operation.kind != PendingOperationKind::createFile) return;
  const StorageNodeKind kind = folder ? StorageNodeKind::folder : StorageNodeKind::file;
  const Json json = Json::parse(payload, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return;
  auto name = json.find("name");
  if (name == json.end() || !name->is_string()) return;
  auto parent = json.find("parentId");
  const std::optional<std::string> parentId = parent != json.end() && parent->is_string()
                                                  ? std::optional(parent->get<std::string>())
                                                  : std::nullopt;
  const Binding text = Binding::text(name->get<std::string>());
  connection_.execute(
      "INSERT INTO sent_create(operation_id, idempotency_key, drive_id, parent_id, kind, name)\n"
      "SELECT ?, ?, ?, ?, ?, ?\nWHERE NOT EXISTS (\n  SELECT 1 FROM sent_create\n"
      "  WHERE operation_id = ? AND idempotency_key = ? AND parent_id IS ? AND name = ?\n)",
      {Binding::text(operation.id), Binding::text(operation.idempotencyKey),
       Binding::text(operation.driveId), Binding::text(parentId), Binding::text(toText(kind)), text,
       Binding::text(operation.id), Binding::text(operation.idempotencyKey),
       Binding::text(parentId), text});
}

std::optional<PendingOperation> ReplicaQueue::claimDueOperation(
    std::string_view driveId, Date now, Date leaseEnd, const std::set<std::string>& held,
    const std::function<ClaimDecision(const PendingOperation&)>& decide) {
  Hold hold(connection_);
  return connection_.transaction([&]() -> std::optional<PendingOperation> {
    // A lease ends so that a row whose outcome could not be written (the
    // database busy past its timeout, say) is sent again without waiting for
    // the next mount; the service answers a replay as it did the first time.
    std::vector<std::string> expired;
    connection_.forEachRow(
        "SELECT id FROM pending_operation\n"
        "WHERE drive_id = ? AND state = 'in_flight' AND next_attempt_at < ?",
        {Binding::text(std::string(driveId)), Binding::real(now.secondsSince1970())},
        [&](const SQLiteStatement& s) {
          if (!held.contains(s.text(0))) expired.push_back(s.text(0));
        });
    for (const std::string& id : expired) {
      connection_.execute(
          "UPDATE pending_operation SET state = 'pending' WHERE id = ? AND state = 'in_flight'",
          {Binding::text(id)});
      logger_.notice("operation_lease_expired", {LogField::priv("operation", id)});
    }
    // The queue is read a page at a time: a claim usually takes one of the
    // first operations, and reading every due one (thousands while files are
    // made faster than they go up) would hold the replica from every other
    // change for the whole read.
    std::optional<QueuePlace> after;
    for (;;) {
      const std::vector<PendingOperation> page =
          dueOperationsPage(driveId, now, after, kClaimPageSize);
      for (const PendingOperation& operation : page) {
        if (held.contains(operation.id) || !nothingBlocks(operation)) continue;
        switch (decide(operation)) {
          case ClaimDecision::skip: continue;
          case ClaimDecision::stop: return std::nullopt;
          case ClaimDecision::claim: break;
        }
        connection_.execute(
            "UPDATE pending_operation\n"
            "SET state = 'in_flight', was_claimed = 1, next_attempt_at = ?\n"
            "WHERE id = ? AND state = 'pending'",
            {Binding::real(leaseEnd.secondsSince1970()), Binding::text(operation.id)});
        if (connection_.lastChangeCount() != 1) return std::nullopt;
        return operation;
      }
      if (static_cast<std::int64_t>(page.size()) < kClaimPageSize) return std::nullopt;
      after = QueuePlace{page.back().createdAt.secondsSince1970(), page.back().id};
    }
  });
}

void ReplicaQueue::releaseClaim(std::string_view operationId) {
  connection_.execute(
      "UPDATE pending_operation SET state = 'pending', next_attempt_at = ?\n"
      "WHERE id = ? AND state = 'in_flight'",
      {Binding::real(Date::now().secondsSince1970()), Binding::text(std::string(operationId))});
}

double ReplicaQueue::retryDelaySeconds(std::int64_t attempt) {
  // 2^9 already passes the cap; shifting further would overflow.
  if (attempt >= 9) return kMaximumRetryDelay;
  if (attempt <= 0) return 1;
  return static_cast<double>(std::int64_t{1} << attempt);
}

void ReplicaQueue::scheduleRetry(std::string_view operationId, std::int64_t attempt,
                                 const std::exception_ptr& error) {
  const double delay = retryDelaySeconds(attempt);
  std::string code = "other";
  try {
    if (error) std::rethrow_exception(error);
  } catch (const StorageClientError& e) {
    code = e.code();
  } catch (...) {
    // Nothing is dropped: any other error is stored as "other", its text below.
  }
  const std::string text = replica_values::prefixCharacters(describe(error), kLastErrorCharacters);
  connection_.execute(
      "UPDATE pending_operation\n"
      "SET attempt_count = ?, next_attempt_at = ?, last_error = ?, last_error_code = ?,\n"
      "    state = 'pending'\nWHERE id = ?",
      {Binding::int64(attempt), Binding::real(Date::now().secondsSince1970() + delay),
       Binding::text(text), Binding::text(code), Binding::text(std::string(operationId))});
}

void ReplicaQueue::pauseForQuota(std::string_view operationId) {
  connection_.execute(
      "UPDATE pending_operation SET quota_paused = 1, state = 'pending', last_error = ? WHERE id "
      "= ?",
      {Binding::text(kQuotaMessage), Binding::text(std::string(operationId))});
  connection_.recordDiagnostic("upload", kQuotaMessage,
                               {{"operationId", std::string(operationId)}});
  logger_.notice("upload_quota_paused", {LogField::priv("operation", std::string(operationId))});
}

}  // namespace varnel
