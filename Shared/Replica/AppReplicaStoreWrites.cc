// The host's repair writes on the shared replica; each is a request that the
// extension's sync engine carries out on its next pass.
#include <cerrno>

#include "Shared/Base/Error.h"
#include "Shared/Records/TypedIdentifier.h"
#include "Shared/Replica/AppReplicaStore.h"
#include "Shared/Support/SyncPoint.h"

namespace varnel {

// Everything runs in one transaction, so the awaiting flag is set only together with the clears.
// substr(key, 18) strips the 17-character "pullFailureSince:" prefix to give the Drive identifier.
// Drives failing for any reason other than authentication keep their failure. The log line and the
// diagnostic come after the commit, and only when something was cleared.
void AppReplicaStore::recordSignInRecovered() {
  bool cleared = connection_.transaction([&] {
    std::vector<std::string> failing;
    connection_.forEachRow(
        "SELECT substr(key, 18) FROM metadata WHERE key LIKE 'pullFailureSince:%'", {},
        [&](const SQLiteStatement& s) { failing.push_back(s.text(0)); });
    bool any = false;
    for (const std::string& driveId : failing) {
      if (connection_.metadataValue("pullFailureReason:" + driveId) == "authentication") {
        health_.clearPullFailure(driveId);
        any = true;
      }
    }
    if (any) connection_.setMetadataValue("awaitingPullAfterSignIn", "1");
    return any;
  });
  if (!cleared) return;
  appLogger_.info("pull_authentication_recovered", {LogField::flag("awaiting_pull", true)});
  connection_.recordDiagnostic("sync", "Signed in; waiting for a fresh change pull");
}

// The first read, outside the transaction, finds the Drive, so requireWritable can throw for an
// offline or read-only Drive before anything is written.
void AppReplicaStore::restore(std::string_view nodeId) {
  const std::string selectTrashed =
      "SELECT id, drive_id, parent_id, kind, name, metadata_version, content_version_id, "
      "size_bytes, created_at, updated_at, deleted FROM node WHERE id = ? AND deleted = 1";
  const ReplicaConnection::Bindings byId{ReplicaBinding::text(std::string(nodeId))};
  std::vector<StorageNode> trashed = connection_.nodes(selectTrashed, byId);
  if (trashed.empty()) throw PosixError(ENOENT, "the item is not in the Trash");
  health_.requireWritable(trashed.front().driveId);
  TEST_SYNC_POINT("AppReplicaStore::restore:BeforeTransaction");

  connection_.transaction([&] {
    // The extension may have applied a remote change to the node since it
    // was read; writing the earlier copy back would undo that change.
    std::vector<StorageNode> current = connection_.nodes(selectTrashed, byId);
    if (current.empty()) throw PosixError(ENOENT, "the item is no longer in the Trash");
    StorageNode node = std::move(current.front());
    const Date now = Date::now();
    // The version is taken from the row as read inside the transaction, before the restore changes
    // it, and becomes the operation's base.
    const std::int64_t baseVersion = node.metadataVersion;
    node.deleted = false;
    node.updatedAt = now;
    // The write is unconditional because the row was just read inside this same transaction.
    nodes_.upsertNode(node, ReplicaNamespace::NodeTable::node,
                      ReplicaNamespace::UpsertCondition::always);

    PendingOperation operation;
    // The row identifier and the idempotency key are separate random UUIDs.
    operation.id = makeUUIDString();
    operation.idempotencyKey = makeUUIDString();
    operation.driveId = node.driveId;
    operation.nodeId = node.id;
    operation.kind = PendingOperationKind::restore;
    operation.payload = "{}";
    operation.baseMetadataVersion = baseVersion;
    operation.baseContentVersionId = node.contentVersionId;
    operation.createdAt = now;
    operation.attemptCount = 0;
    // Due at once, with no attempts made yet.
    operation.nextAttemptAt = now;
    nodes_.insertPendingOperation(operation);

    connection_.writeActivity(ActivityKind::restored, node.driveId, node.id, node.name,
                              std::nullopt, std::nullopt, std::nullopt);
  });
}

void AppReplicaStore::retryQuotaPausedOperation(std::string_view operationId) {
  // Clearing the pause, the attempts and the error makes the operation due now. That takes it out
  // of failingOperations and brings it into activeTransfers. A row that is no longer paused, or
  // not pending, is left unchanged.
  connection_.execute(
      "UPDATE pending_operation SET quota_paused = 0, attempt_count = 0,\n"
      "  next_attempt_at = ?, last_error = NULL\n"
      "WHERE id = ? AND quota_paused = 1 AND state = 'pending'",
      {ReplicaBinding::real(Date::now().secondsSince1970()),
       ReplicaBinding::text(std::string(operationId))});
  connection_.recordDiagnostic("upload", "Storage quota retry requested",
                               {{"operationId", std::string(operationId)}});
  appLogger_.notice("upload_quota_retry_requested",
                    {LogField::priv("operation", std::string(operationId))});
}

}  // namespace varnel
