// The replica's schema: both programs and every existing database depend on
// these texts, so they stay exactly as they are; new columns only ever get
// added by a migration.
#include <sqlite3.h>

#include <chrono>
#include <string>
#include <thread>

#include "Shared/Replica/ReplicaConnection.h"

namespace varnel {

namespace {

std::string nodeTable(const char* name) {
  return std::string("CREATE TABLE IF NOT EXISTS ") + name +
         " (\n"
         "  id TEXT PRIMARY KEY,\n"
         "  drive_id TEXT NOT NULL,\n"
         "  parent_id TEXT,\n"
         "  kind TEXT NOT NULL,\n"
         "  name TEXT NOT NULL,\n"
         "  metadata_version INTEGER NOT NULL,\n"
         "  content_version_id TEXT,\n"
         "  size_bytes INTEGER,\n"
         "  created_at REAL NOT NULL,\n"
         "  updated_at REAL NOT NULL,\n"
         "  deleted INTEGER NOT NULL DEFAULT 0\n"
         ")";
}

constexpr const char* kPendingOperationTable =
    "CREATE TABLE IF NOT EXISTS pending_operation (\n"
    "  id TEXT PRIMARY KEY,\n"
    "  idempotency_key TEXT NOT NULL UNIQUE,\n"
    "  drive_id TEXT NOT NULL,\n"
    "  node_id TEXT NOT NULL,\n"
    "  kind TEXT NOT NULL,\n"
    "  payload BLOB NOT NULL,\n"
    "  base_metadata_version INTEGER,\n"
    "  base_content_version_id TEXT,\n"
    "  created_at REAL NOT NULL,\n"
    "  attempt_count INTEGER NOT NULL DEFAULT 0,\n"
    "  next_attempt_at REAL NOT NULL,\n"
    "  last_error TEXT,\n"
    "  state TEXT NOT NULL DEFAULT 'pending',\n"
    "  was_claimed INTEGER NOT NULL DEFAULT 0\n"
    ")";

constexpr const char* kUploadTable =
    "CREATE TABLE IF NOT EXISTS upload (\n"
    "  operation_id TEXT PRIMARY KEY REFERENCES pending_operation(id) ON DELETE CASCADE,\n"
    "  local_path TEXT NOT NULL,\n"
    "  upload_session_id TEXT,\n"
    "  uploaded_parts BLOB,\n"
    "  state TEXT NOT NULL,\n"
    "  updated_at REAL NOT NULL\n"
    ")";

constexpr const char* kLaterTables[] = {
    "CREATE TABLE IF NOT EXISTS staging_cleanup (\n"
    "  path TEXT PRIMARY KEY,\n"
    "  created_at REAL NOT NULL\n"
    ")",
    "CREATE TABLE IF NOT EXISTS extended_attribute (\n"
    "  node_id TEXT NOT NULL,\n"
    "  name TEXT NOT NULL,\n"
    "  value BLOB NOT NULL,\n"
    "  PRIMARY KEY(node_id, name)\n"
    ")",
    "CREATE TABLE IF NOT EXISTS metadata (key TEXT PRIMARY KEY, value TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS diagnostic (\n"
    "  id TEXT PRIMARY KEY,\n"
    "  timestamp REAL NOT NULL,\n"
    "  category TEXT NOT NULL,\n"
    "  message TEXT NOT NULL,\n"
    "  fields BLOB NOT NULL\n"
    ")",
    "CREATE TABLE IF NOT EXISTS activity (\n"
    "  id TEXT PRIMARY KEY,\n"
    "  timestamp REAL NOT NULL,\n"
    "  kind TEXT NOT NULL,\n"
    "  drive_id TEXT NOT NULL,\n"
    "  node_id TEXT,\n"
    "  name TEXT NOT NULL,\n"
    "  detail TEXT,\n"
    "  size_bytes INTEGER,\n"
    "  change_count INTEGER\n"
    ")",
    "CREATE TABLE IF NOT EXISTS proxy (\n"
    "  version_id TEXT PRIMARY KEY,\n"
    "  drive_id TEXT NOT NULL,\n"
    "  status TEXT NOT NULL,\n"
    "  failure_code TEXT,\n"
    "  ready_sequence INTEGER,\n"
    "  updated_at REAL NOT NULL\n"
    ")",
    // Where each send of a create asked the service to make its node, under
    // the key it was sent with: until the answer comes, a node the change
    // feed brings there may be that create's result.
    "CREATE TABLE IF NOT EXISTS sent_create (\n"
    "  operation_id TEXT NOT NULL REFERENCES pending_operation(id) ON DELETE CASCADE,\n"
    "  idempotency_key TEXT NOT NULL,\n"
    "  drive_id TEXT NOT NULL,\n"
    "  parent_id TEXT,\n"
    "  kind TEXT NOT NULL,\n"
    "  name TEXT NOT NULL\n"
    ")",
    "CREATE TABLE IF NOT EXISTS proxy_collision (\n"
    "  drive_id TEXT NOT NULL,\n"
    "  parent_id TEXT NOT NULL,\n"
    "  name TEXT NOT NULL,\n"
    "  sources TEXT NOT NULL,\n"
    "  PRIMARY KEY(drive_id, parent_id, name)\n"
    ")",
};

struct AddedColumn {
  const char* name;
  const char* definition;
};

constexpr AddedColumn kPendingOperationColumns[] = {
    {"state", "TEXT NOT NULL DEFAULT 'pending'"},
    {"was_claimed", "INTEGER NOT NULL DEFAULT 0"},
    {"quota_paused", "INTEGER NOT NULL DEFAULT 0"},
    {"last_error_code", "TEXT"},
};

constexpr AddedColumn kUploadColumns[] = {
    {"source_version_id", "TEXT"},
    {"source_size_bytes", "INTEGER"},
    {"source_valid_bytes", "INTEGER"},
    {"dirty_ranges", "BLOB"},
    {"uploaded_bytes", "INTEGER NOT NULL DEFAULT 0"},
    {"part_size_bytes", "INTEGER"},
};

}  // namespace

void ReplicaConnection::createSchema() {
  // Turning a file to WAL takes an exclusive lock, and SQLite answers a
  // second program opening the same file at that moment "busy" at once
  // instead of waiting; wait for it as the busy timeout would.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(5000);
  for (;;) {
    try {
      execute("PRAGMA journal_mode=WAL");
      break;
    } catch (const SQLiteError& e) {
      if (e.resultCode() != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline) throw;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  execute("PRAGMA synchronous=FULL");
  execute("PRAGMA foreign_keys=ON");
  execute(nodeTable("node"));
  execute("CREATE INDEX IF NOT EXISTS node_parent ON node(drive_id, parent_id, deleted, name)");
  execute("CREATE INDEX IF NOT EXISTS node_content_version ON node(content_version_id)");
  // A lookup that misses reads the names another spelling of it could have;
  // for an ASCII name those are the folder's names outside ASCII, which are
  // few, where without this index every create read the whole folder.
  execute(std::string("CREATE INDEX IF NOT EXISTS node_non_ascii_name ON node(drive_id, parent_id, "
                      "deleted, name) WHERE ") +
          kNonAsciiNameTerm);
  execute(nodeTable("confirmed_node"));
  execute(nodeTable("bootstrap_node"));
  execute(kPendingOperationTable);

  // Inside an immediate transaction the column test sees what every other
  // connection committed, so two programs opening an old file at once do not
  // both add the same column.
  transaction([&] { migratePendingOperationColumns(); });
  // Every question about one node's queued changes (its staged copy for
  // each listed entry, the close of each created file) names the node;
  // without this each one reads the whole queue, so listings and creates
  // slow down with every change waiting to be sent.
  execute(
      "CREATE INDEX IF NOT EXISTS pending_operation_node ON pending_operation(node_id, "
      "created_at)");

  // The claim walks the Drive's pending operations in queue order a page at
  // a time, and the sync engine asks for the next one to come due; without
  // these both read and sort the whole queue, under the replica's lock,
  // each time, which grows with every file made faster than it goes up.
  execute(
      "CREATE INDEX IF NOT EXISTS pending_operation_queue ON pending_operation(drive_id, state, "
      "created_at, id)");
  execute(
      "CREATE INDEX IF NOT EXISTS pending_operation_due ON pending_operation(drive_id, state, "
      "next_attempt_at)");

  execute(kUploadTable);
  transaction([&] { migrateUploadColumns(); });

  for (const char* sql : kLaterTables) execute(sql);
  // Every activity row written trims the table to its newest rows; without
  // this that sorts the whole table each time.
  execute("CREATE INDEX IF NOT EXISTS activity_timestamp ON activity(timestamp)");
  // Every listing and lookup asks for the sends of its folder, and every
  // operation deleted takes its sends with it.
  execute("CREATE INDEX IF NOT EXISTS sent_create_place ON sent_create(drive_id, parent_id, name)");
  execute("CREATE INDEX IF NOT EXISTS sent_create_operation ON sent_create(operation_id)");
  seedConfirmedNodes();
}

void ReplicaConnection::migratePendingOperationColumns() {
  for (const AddedColumn& column : kPendingOperationColumns) {
    if (hasColumn("pending_operation", column.name)) continue;
    execute(std::string("ALTER TABLE pending_operation ADD COLUMN ") + column.name + " " +
            column.definition);
  }
}

void ReplicaConnection::migrateUploadColumns() {
  for (const AddedColumn& column : kUploadColumns) {
    if (hasColumn("upload", column.name)) continue;
    execute(std::string("ALTER TABLE upload ADD COLUMN ") + column.name + " " + column.definition);
  }
}

void ReplicaConnection::seedConfirmedNodes() {
  const std::string columns = kNodeColumns;
  execute("INSERT OR IGNORE INTO confirmed_node(" + columns + ")\nSELECT " + columns +
          " FROM node\nWHERE id NOT IN (\n"
          "  SELECT node_id FROM pending_operation WHERE kind IN ('createFile', 'createFolder')\n"
          ")");
}

}  // namespace varnel
