/*
 * Brings the service's state of a Drive into the local store, either as pages of changes with a
 * cursor or as a full snapshot staged in bootstrap_node and swapped in at commit. Each node from
 * the service goes to confirmed_node, and to node only when no pending operation holds a local
 * change for it. The differences become activity rows, which collapse into a single batch row past
 * a limit. A snapshot needs beginBootstrap, then any number of stageBootstrapNodes calls, then
 * commitBootstrap. Its cursor and "1" flag in metadata are what changeCursor and isBootstrapped
 * report.
 */
#include "Shared/Replica/ReplicaRemoteState.h"

#include <string>

#include "Shared/Records/StorageClientError.h"
#include "Shared/Records/TypedIdentifier.h"
#include "Shared/Replica/ReplicaMetadataKeys.h"
#include "Shared/Replica/ReplicaValues.h"

namespace varnel {

namespace {

// Up to this many changes get one activity row each. With 21 changes, a single remoteBatch row
// carries the count 21.
constexpr std::size_t kMostSingleRows = 20;

bool isLiveFile(const StorageNode& n) { return n.kind == StorageNodeKind::file && !n.deleted; }

}  // namespace

void ReplicaRemoteState::applyRemoteBatch(const std::vector<StorageNode>& page, std::int64_t cursor,
                                          std::string_view driveId,
                                          std::string_view organizationId) {
  const std::string key = metadata_keys::changeCursor(organizationId, driveId);
  const std::string stored = std::to_string(cursor);
  // An empty page at the stored cursor (every idle poll) changes nothing: no
  // write transaction and no log line for it.
  if (page.empty() && connection_.metadataValueOrAbsent(key) == stored) return;
  connection_.transaction([&] {
    std::vector<RemoteChange> changes;
    for (const StorageNode& n : page) {
      if (n.driveId != driveId) throw StorageClientError::invalidResponse();
      std::optional<StorageNode> previous = nodes_.confirmedNode(n.id);
      // A node older than the confirmed row is skipped. A node with an equal version passes, and
      // the upsert condition decides.
      if (previous && n.metadataVersion < previous->metadataVersion) continue;
      // A live file whose content version has not arrived gets no activity row. It is written only
      // when no content version is known for it yet.
      if (isLiveFile(n) && !n.contentVersionId) {
        // A file whose content has not arrived yet: never let it erase the
        // content version already known.
        if (previous && previous->contentVersionId) continue;
      } else if (auto kind = activityKind(n, previous)) {
        changes.push_back({kind->first, n, kind->second});
      }
      nodes_.upsertNode(n, NodeTable::confirmedNode, UpsertCondition::onlyIfNewer);
      // A node with a queued local change keeps its live row. The service's version lands only in
      // confirmed_node.
      if (!nodes_.hasPendingOperation(n.id))
        nodes_.upsertNode(n, NodeTable::node, UpsertCondition::onlyIfNewer);
    }
    recordActivity(changes, driveId);
    // The earlier check ran outside the transaction. This one repeats it inside, so an unchanged
    // cursor is not written again.
    if (page.empty() && connection_.metadataValue(key) == stored) return;
    connection_.setMetadataValue(key, stored);
  });
  logger_.info("remote_batch_applied",
               {LogField::priv("drive", driveId),
                LogField::num("nodes", static_cast<std::int64_t>(page.size())),
                LogField::num("cursor", cursor)});
}

void ReplicaRemoteState::recordActivity(const std::vector<RemoteChange>& changes,
                                        std::string_view driveId) {
  recordActivity(changes, changes.size(), driveId);
}

// The count can exceed first.size(): commitBootstrap passes the true count with only the first few
// changes kept.
void ReplicaRemoteState::recordActivity(const std::vector<RemoteChange>& first, std::size_t count,
                                        std::string_view driveId) {
  if (count == 0) return;
  if (count > kMostSingleRows) {
    connection_.writeActivity(ActivityKind::remoteBatch, driveId, std::nullopt, "", std::nullopt,
                              std::nullopt, static_cast<std::int64_t>(count));
    return;
  }
  // Reached only with count at the limit or below. commitBootstrap keeps at most that many entries
  // in first.
  for (const RemoteChange& change : first) {
    connection_.writeActivity(change.kind, driveId, change.node.id, change.node.name, change.detail,
                              change.node.sizeBytes, std::nullopt);
  }
}

// Clears any snapshot rows left from an earlier unfinished bootstrap and marks the Drive as not
// bootstrapped. Pages staged afterwards therefore never mix with old ones.
void ReplicaRemoteState::beginBootstrap(std::string_view driveId, std::string_view organizationId) {
  connection_.transaction([&] {
    connection_.execute("DELETE FROM bootstrap_node WHERE drive_id = ?",
                        {Binding::text(std::string(driveId))});
    connection_.setMetadataValue(metadata_keys::bootstrap(organizationId, driveId), "0");
  });
  logger_.info("bootstrap_started", {LogField::priv("drive", driveId)});
}

// Can be called once per page. A node sent again replaces its staged row.
void ReplicaRemoteState::stageBootstrapNodes(const std::vector<StorageNode>& page,
                                             std::string_view driveId) {
  connection_.transaction([&] {
    for (const StorageNode& n : page) {
      if (n.driveId != driveId) throw StorageClientError::invalidResponse();
      nodes_.upsertNode(n, NodeTable::bootstrapNode, UpsertCondition::always);
    }
  });
}

void ReplicaRemoteState::commitBootstrap(std::string_view driveId, std::string_view organizationId,
                                         std::int64_t snapshotCursor) {
  const Binding drive = Binding::text(std::string(driveId));
  std::size_t changeCount = 0;
  connection_.transaction([&] {
    // A snapshot may hold millions of nodes. They move between the tables in
    // set statements, and of the differences only the count and the few that
    // get rows of their own are kept, so the commit's memory does not grow
    // with the Drive.
    std::vector<RemoteChange> shown;
    changeCount = 0;
    // Every difference is counted, but only the first kMostSingleRows are kept.
    const auto collect = [&](RemoteChange change) {
      if (++changeCount <= kMostSingleRows) shown.push_back(std::move(change));
    };
    // No live confirmed node means the Drive is seen for the first time. No difference is computed
    // then, and one driveConnected row records the live node count.
    const bool known =
        connection_.queryInt(
            "SELECT EXISTS(SELECT 1 FROM confirmed_node WHERE drive_id = ? AND deleted = 0)",
            {drive}) != 0;
    if (known) {
      // Each snapshot node beside its confirmed row of the Drive, read
      // before either table changes.
      const char* const sql =
          "SELECT b.id, b.drive_id, b.parent_id, b.kind, b.name, b.metadata_version,\n"
          "  b.content_version_id, b.size_bytes, b.created_at, b.updated_at, b.deleted,\n"
          "  c.id, c.drive_id, c.parent_id, c.kind, c.name, c.metadata_version,\n"
          "  c.content_version_id, c.size_bytes, c.created_at, c.updated_at, c.deleted\n"
          "FROM bootstrap_node b\n"
          "LEFT JOIN confirmed_node c ON c.id = b.id AND c.drive_id = b.drive_id\n"
          "WHERE b.drive_id = ?";
      connection_.forEachRow(sql, {drive}, [&](const SQLiteStatement& row) {
        StorageNode n = ReplicaConnection::nodeFromRow(row);
        if (isLiveFile(n) && !n.contentVersionId) return;
        std::optional<StorageNode> previous;
        // The LEFT JOIN leaves the confirmed columns null for a node new to the snapshot. When
        // present, they start right after the node columns.
        if (!row.isNull(ReplicaConnection::kNodeColumnCount))
          previous = ReplicaConnection::nodeFromRow(row, ReplicaConnection::kNodeColumnCount);
        if (auto kind = activityKind(n, previous))
          collect({kind->first, std::move(n), std::move(kind->second)});
      });
      // Live confirmed nodes the snapshot no longer has.
      connection_.forEachRow(
          ReplicaConnection::selectNodes(
              " FROM confirmed_node\nWHERE drive_id = ? AND deleted = 0\n"
              "  AND id NOT IN (SELECT id FROM bootstrap_node WHERE drive_id = ?)"),
          {drive, drive}, [&](const SQLiteStatement& row) {
            collect(
                {ActivityKind::remoteTrashed, ReplicaConnection::nodeFromRow(row), std::nullopt});
          });
    }

    nodes_.upsertNodesFrom(NodeTable::confirmedNode, " FROM bootstrap_node WHERE drive_id = ?",
                           {drive});
    // A node with a pending operation keeps the row its local change made.
    nodes_.upsertNodesFrom(NodeTable::node,
                           " FROM bootstrap_node WHERE drive_id = ?\n"
                           "  AND id NOT IN (SELECT node_id FROM pending_operation)",
                           {drive});
    // Confirmed rows missing from the snapshot are removed. Live rows are removed as well, except
    // those held by a pending operation.
    connection_.execute(
        "DELETE FROM confirmed_node\n"
        "WHERE drive_id = ? AND id NOT IN (SELECT id FROM bootstrap_node WHERE drive_id = ?)",
        {drive, drive});
    connection_.execute(
        "DELETE FROM node\nWHERE drive_id = ?\n"
        "  AND id NOT IN (SELECT id FROM bootstrap_node WHERE drive_id = ?)\n"
        "  AND id NOT IN (SELECT node_id FROM pending_operation)",
        {drive, drive});
    // The staged snapshot is emptied only after both tables have taken it in.
    connection_.execute("DELETE FROM bootstrap_node WHERE drive_id = ?", {drive});
    connection_.setMetadataValue(metadata_keys::changeCursor(organizationId, driveId),
                                 std::to_string(snapshotCursor));
    connection_.setMetadataValue(metadata_keys::bootstrap(organizationId, driveId), "1");

    if (known) {
      recordActivity(shown, changeCount, driveId);
    } else {
      connection_.writeActivity(ActivityKind::driveConnected, driveId, std::nullopt, "",
                                std::nullopt, std::nullopt, nodes_.liveNodeCount(driveId));
    }
  });
  logger_.info("bootstrap_committed",
               {LogField::priv("drive", driveId), LogField::num("snapshot_cursor", snapshotCursor),
                LogField::num("changes", static_cast<std::int64_t>(changeCount))});
}

void ReplicaRemoteState::resetExpiredCursor(std::string_view driveId,
                                            std::string_view organizationId) {
  // Only the flag is cleared. The old cursor stays until the next commitBootstrap writes the
  // snapshot's cursor.
  connection_.setMetadataValue(metadata_keys::bootstrap(organizationId, driveId), "0");
  logger_.error("expired_cursor_reset", {LogField::priv("drive", driveId)});
}

// Gives 0 when the cursor is absent or unparsable, or when reading it fails.
std::int64_t ReplicaRemoteState::changeCursor(std::string_view driveId,
                                              std::string_view organizationId) noexcept {
  try {
    auto value =
        connection_.metadataValueOrAbsent(metadata_keys::changeCursor(organizationId, driveId));
    if (!value) return 0;
    return replica_values::parseInt64(*value).value_or(0);
  } catch (...) {
    return 0;
  }
}

// True only when the stored flag is exactly "1". An absent flag, any other value and any failure
// all give false.
bool ReplicaRemoteState::isBootstrapped(std::string_view driveId,
                                        std::string_view organizationId) noexcept {
  try {
    return connection_.metadataValueOrAbsent(metadata_keys::bootstrap(organizationId, driveId)) ==
           "1";
  } catch (...) {
    return false;
  }
}

}  // namespace varnel
