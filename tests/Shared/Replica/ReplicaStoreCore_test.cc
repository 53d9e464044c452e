/*
 * Checks the replica store's SQLite layer: the schema a new or migrated file gets, the folders
 * around the database, typed bindings and single-value readers, how read failures surface,
 * transaction rollback, and the trimming of activity rows. Most tests use ReplicaFixture for a
 * fresh store and its sql() and count() helpers. They reach past the public API with raw SQL, or
 * with failStepsAfter to inject stepping errors. The open tests build old files with the raw
 * sqlite3 API and then open them through ReplicaStore. Two helpers read a table's column names and
 * the full sqlite_master listing for comparisons.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cerrno>
#include <thread>

#include "Shared/Base/Concat.h"
#include "Shared/Records/StorageClientError.h"
#include "tests/Shared/Replica/ReplicaTestSupport.h"

namespace varnel {
namespace {

using testing_support::expectThrows;
using testing_support::makeNode;
using testing_support::ReplicaFixture;
using testing_support::TempDir;
using B = ReplicaStore::Binding;

std::vector<std::string> columnsOf(ReplicaStore& store, const std::string& table) {
  std::vector<std::string> names;
  ReplicaStoreTestAccess(store).forEachRow(
      "PRAGMA table_info(" + table + ")", {},
      [&](const SQLiteStatement& s) { names.push_back(s.text(1)); });
  return names;
}

// Lists every schema object as type, name and SQL joined by spaces, sorted by name. Two listings
// are therefore equal only if nothing was created, dropped or changed. COALESCE keeps objects
// without SQL, such as automatic indexes, in the list.
std::vector<std::string> schemaObjects(ReplicaStore& store) {
  std::vector<std::string> rows;
  ReplicaStoreTestAccess(store).forEachRow(
      "SELECT type || ' ' || name || ' ' || COALESCE(sql, '') FROM sqlite_master "
      "ORDER BY name",
      {}, [&](const SQLiteStatement& s) { rows.push_back(s.text(0)); });
  return rows;
}

TEST_F(ReplicaFixture, NewFileGetsEveryTableIndexAndColumnInOrder) {
  using V = std::vector<std::string>;
  // The three node tables must share this one column list, in this order.
  const V nodeColumns = {"id",
                         "drive_id",
                         "parent_id",
                         "kind",
                         "name",
                         "metadata_version",
                         "content_version_id",
                         "size_bytes",
                         "created_at",
                         "updated_at",
                         "deleted"};
  for (const char* table : {"node", "confirmed_node", "bootstrap_node"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(columnsOf(store(), table), nodeColumns);
  }
  EXPECT_EQ(
      columnsOf(store(), "pending_operation"),
      (V{"id", "idempotency_key", "drive_id", "node_id", "kind", "payload", "base_metadata_version",
         "base_content_version_id", "created_at", "attempt_count", "next_attempt_at", "last_error",
         "state", "was_claimed", "quota_paused", "last_error_code"}));
  EXPECT_EQ(columnsOf(store(), "upload"),
            (V{"operation_id", "local_path", "upload_session_id", "uploaded_parts", "state",
               "updated_at", "source_version_id", "source_size_bytes", "source_valid_bytes",
               "dirty_ranges", "uploaded_bytes", "part_size_bytes"}));
  EXPECT_EQ(columnsOf(store(), "staging_cleanup"), (V{"path", "created_at"}));
  EXPECT_EQ(columnsOf(store(), "extended_attribute"), (V{"node_id", "name", "value"}));
  EXPECT_EQ(columnsOf(store(), "metadata"), (V{"key", "value"}));
  EXPECT_EQ(columnsOf(store(), "diagnostic"),
            (V{"id", "timestamp", "category", "message", "fields"}));
  EXPECT_EQ(columnsOf(store(), "activity"), (V{"id", "timestamp", "kind", "drive_id", "node_id",
                                               "name", "detail", "size_bytes", "change_count"}));
  EXPECT_EQ(columnsOf(store(), "proxy"), (V{"version_id", "drive_id", "status", "failure_code",
                                            "ready_sequence", "updated_at"}));
  EXPECT_EQ(columnsOf(store(), "proxy_collision"), (V{"drive_id", "parent_id", "name", "sources"}));
  EXPECT_EQ(columnsOf(store(), "sent_create"),
            (V{"operation_id", "idempotency_key", "drive_id", "parent_id", "kind", "name"}));
  // Counting only indexes that have SQL leaves out the automatic ones SQLite makes for primary
  // keys and UNIQUE constraints, so nine is the number of declared indexes.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL"),
            9);
  // A lookup's other spellings of an ASCII name come from the names outside
  // ASCII alone.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = "
                  "'node_non_ascii_name' AND sql LIKE '%WHERE name GLOB%'"),
            1);
  // A node's queued changes are found through an index, not a scan of the queue.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE sql = "
                  "'CREATE INDEX pending_operation_node ON pending_operation(node_id, "
                  "created_at)'"),
            1);
  // The exact SQL text is compared, so any change to the index's columns or their order fails
  // here.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE sql = "
                  "'CREATE INDEX node_parent ON node(drive_id, parent_id, deleted, name)'"),
            1);
  // The claim's walk in queue order, the next due time and the trim of the
  // activity rows read through indexes, not a scan and sort of each table.
  for (const char* index :
       {"CREATE INDEX pending_operation_queue ON pending_operation(drive_id, state, created_at, "
        "id)",
        "CREATE INDEX pending_operation_due ON pending_operation(drive_id, state, next_attempt_at)",
        "CREATE INDEX activity_timestamp ON activity(timestamp)",
        "CREATE INDEX sent_create_place ON sent_create(drive_id, parent_id, name)",
        "CREATE INDEX sent_create_operation ON sent_create(operation_id)"}) {
    // Matched against the stored SQL text itself, so spacing and column order must be exactly as
    // written.
    EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE sql = ?", {B::text(index)}), 1)
        << index;
  }

  std::string mode;
  sql().forEachRow("PRAGMA journal_mode", {}, [&](const SQLiteStatement& s) { mode = s.text(0); });
  EXPECT_EQ(mode, "wal");
  // NORMAL: the store syncs the log itself before each change returns.
  EXPECT_EQ(count("PRAGMA synchronous"), 1);
  EXPECT_EQ(count("PRAGMA foreign_keys"), 1);

  // Opening again changes nothing.
  const auto before = schemaObjects(store());
  store_.reset();
  // Reopening the same file through a new store runs the open path against an existing schema.
  store_ = std::make_unique<ReplicaStore>(dbPath());
  EXPECT_EQ(schemaObjects(store()), before);
}

TEST(ReplicaStoreOpen, MigratesTheOriginalColumnSetAndKeepsRows) {
  TempDir dir;
  const auto path = dir.path() / "replica.sqlite";
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    // The three tables as they first were, with fewer columns, plus two nodes and a createFile
    // operation with its upload row.
    const char* original =
        "CREATE TABLE node (id TEXT PRIMARY KEY, drive_id TEXT NOT NULL, parent_id TEXT, "
        "kind TEXT NOT NULL, name TEXT NOT NULL, metadata_version INTEGER NOT NULL, "
        "content_version_id TEXT, size_bytes INTEGER, created_at REAL NOT NULL, "
        "updated_at REAL NOT NULL, deleted INTEGER NOT NULL DEFAULT 0);"
        "CREATE TABLE pending_operation (id TEXT PRIMARY KEY, idempotency_key TEXT NOT NULL "
        "UNIQUE, drive_id TEXT NOT NULL, node_id TEXT NOT NULL, kind TEXT NOT NULL, payload BLOB "
        "NOT NULL, base_metadata_version INTEGER, base_content_version_id TEXT, created_at REAL "
        "NOT NULL, attempt_count INTEGER NOT NULL DEFAULT 0, next_attempt_at REAL NOT NULL, "
        "last_error TEXT);"
        "CREATE TABLE upload (operation_id TEXT PRIMARY KEY REFERENCES pending_operation(id) ON "
        "DELETE CASCADE, local_path TEXT NOT NULL, upload_session_id TEXT, uploaded_parts BLOB, "
        "state TEXT NOT NULL, updated_at REAL NOT NULL);"
        "INSERT INTO node VALUES('n1', 'drv_a', NULL, 'file', 'one', 3, 'v1', 5, 1, 2, 0);"
        "INSERT INTO node VALUES('n2', 'drv_a', NULL, 'file', 'two', 0, NULL, 0, 1, 2, 0);"
        "INSERT INTO pending_operation VALUES('op1', 'k1', 'drv_a', 'n2', 'createFile', '{}', "
        "NULL, NULL, 10, 0, 10, NULL);"
        "INSERT INTO upload VALUES('op1', '/tmp/x.whole', NULL, NULL, 'open', 10);";
    ASSERT_EQ(sqlite3_exec(db, original, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  ReplicaStore store(path);
  // Migration brings pending_operation to 16 columns and upload to 12, matching the current lists
  // checked in the test above.
  EXPECT_EQ(columnsOf(store, "pending_operation").size(), 16u);
  EXPECT_EQ(columnsOf(store, "upload").size(), 12u);
  // The old operation row gets the added columns' values: pending state, not claimed, not
  // quota-paused, and no error code.
  EXPECT_EQ(ReplicaStoreTestAccess(store).queryInt(
                "SELECT COUNT(*) FROM pending_operation WHERE id = 'op1' AND state = "
                "'pending' AND was_claimed = 0 AND quota_paused = 0 AND "
                "last_error_code IS NULL"),
            1);
  EXPECT_EQ(ReplicaStoreTestAccess(store).queryInt(
                "SELECT COUNT(*) FROM upload WHERE operation_id = 'op1' AND "
                "uploaded_bytes = 0 AND local_path = '/tmp/x.whole'"),
            1);
  // n1 has content version v1 and metadata version 3, while n2 has version 0, no content and a
  // queued createFile.
  ASSERT_TRUE(store.nodes().node("n1"));
  EXPECT_EQ(store.nodes().node("n1")->contentVersionId, "v1");
  // The node waiting for its own create gets no confirmed row.
  EXPECT_TRUE(store.nodes().confirmedNode("n1"));
  EXPECT_FALSE(store.nodes().confirmedNode("n2"));
}

TEST(ReplicaStoreOpen, FolderLayoutAndOpenFailure) {
  TempDir dir;
  {
    // A database named replica.sqlite gets a staging folder beside it. A database with another
    // name gets none, but Unsent Changes sits beside the file either way.
    ReplicaStore store(dir.path() / "replica.sqlite");
    EXPECT_EQ(store.staging().stagingRoot(), dir.path() / "staging");
    EXPECT_EQ(store.staging().unsentRoot(), dir.path() / "Unsent Changes");
  }
  {
    ReplicaStore store(dir.path() / "other.sqlite");
    EXPECT_FALSE(store.staging().stagingRoot());
    EXPECT_EQ(store.staging().unsentRoot(), dir.path() / "Unsent Changes");
  }
  // Opening in a folder that does not exist is reported as the POSIX code EIO.
  EXPECT_EQ(testing_support::posixCodeOf(
                [&] { ReplicaStore store(dir.path() / "missing" / "replica.sqlite"); }),
            EIO);
}

TEST(ReplicaStoreOpen, OwnerProviderIsAskedEachTime) {
  TempDir dir;
  int calls = 0;
  // The provider is called on every conflictCopyOwner call, not once at open, so two calls count
  // two; a store opened without a provider reports no owner.
  ReplicaStore store(dir.path() / "replica.sqlite", [&]() -> std::optional<std::string> {
    ++calls;
    return "Ana";
  });
  EXPECT_EQ(store.queue().conflictCopyOwner(), "Ana");
  EXPECT_EQ(store.queue().conflictCopyOwner(), "Ana");
  EXPECT_EQ(calls, 2);
  ReplicaStore without(dir.path() / "replica.sqlite");
  EXPECT_EQ(without.queue().conflictCopyOwner(), std::nullopt);
}

TEST_F(ReplicaFixture, BindingsStoreEveryKindAsWritten) {
  sql().execute("CREATE TABLE t (v)");
  struct Case {
    const char* name;
    B binding;
    const char* type;
  };
  // The explicit length of 6 keeps the bytes after the embedded NUL, which a plain C string would
  // cut off.
  const std::string withNul("a\0b/..", 6);
  const Case cases[] = {
      {"empty blob", B::blob(""), "blob"},
      {"blob", B::blob(std::string("\x00\xff", 2)), "blob"},
      {"utf8 text", B::text("Grüße"), "text"},
      {"text with NUL", B::text(withNul), "text"},
      {"int64", B::int64(INT64_MIN), "integer"},
      {"real", B::real(0.5), "real"},
      {"null", B::null(), "null"},
      {"absent optional", B::text(std::optional<std::string>()), "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sql().execute("DELETE FROM t");
    sql().execute("INSERT INTO t VALUES(?)", {c.binding});
    std::string type;
    std::string bytes;
    // Each value is read back both as its SQLite type name and as raw bytes.
    sql().forEachRow("SELECT typeof(v), v FROM t", {}, [&](const SQLiteStatement& s) {
      type = s.text(0);
      bytes = s.blob(1);
    });
    EXPECT_EQ(type, c.type);
    // Text and blob values must come back byte for byte, including the NUL and the non-ASCII
    // letters; the other kinds are checked only by type.
    if (c.binding.kind() == B::Kind::text || c.binding.kind() == B::Kind::blob) {
      EXPECT_EQ(bytes, c.binding.bytes());
    }
  }
  // "é" is two bytes in UTF-8, so a text binding is stored as UTF-8.
  EXPECT_EQ(count("SELECT length(CAST(? AS BLOB))", {B::text("é")}), 2);
  // An empty payload is not NULL, so the NOT NULL column accepts it.
  sql().execute(
      "INSERT INTO pending_operation(id, idempotency_key, drive_id, node_id, kind, payload, "
      "created_at, next_attempt_at) VALUES('o', 'k', 'd', 'n', 'trash', ?, 0, 0)",
      {B::blob("")});
  EXPECT_EQ(count("SELECT length(payload) FROM pending_operation"), 0);
  // A binding beyond the statement's parameters is an error, not ignored.
  EXPECT_THROW(sql().execute("SELECT ?", {B::int64(1), B::int64(2)}), SQLiteError);
}

TEST_F(ReplicaFixture, SingleValueReaders) {
  // A single-value read of a query that yields no row throws, instead of returning a default.
  auto error = expectThrows<SQLiteError>([&] { count("SELECT 1 WHERE 0"); });
  EXPECT_EQ(error.errorDomain(), "SQLite");
  EXPECT_EQ(store().connection().metadataValue("missing"), std::nullopt);
  store().connection().setMetadataValue("k", "v1");
  store().connection().setMetadataValue("k", "v2");
  EXPECT_EQ(store().connection().metadataValue("k"), "v2");
  store().connection().removeMetadataValue("k");
  EXPECT_EQ(store().connection().metadataValue("k"), std::nullopt);

  auto syntax = expectThrows<SQLiteError>([&] { sql().execute("SELEC nonsense"); });
  // The syntax error keeps SQLite's result code and message, and lastError still reports it after
  // the throw.
  EXPECT_EQ(syntax.resultCode(), SQLITE_ERROR);
  EXPECT_NE(syntax.description().find("syntax"), std::string::npos);
  EXPECT_EQ(sql().lastError().resultCode(), SQLITE_ERROR);
  // A table name that is not a plain identifier is rejected with a PosixError. The next check
  // shows the node table is still there.
  EXPECT_THROW(sql().hasColumn("node); DROP TABLE node; --", "id"), PosixError);
  EXPECT_TRUE(sql().hasColumn("node", "deleted"));
  EXPECT_FALSE(sql().hasColumn("node", "nope"));
}

TEST_F(ReplicaFixture, NodesReadEveryColumnAndRejectUnknownKinds) {
  StorageNode folder = testing_support::makeFolder("f", "Folder");
  StorageNode file = makeNode("n", "a.txt", "f");
  // The file has its optional fields cleared and its deleted flag set, and anyNode must read this
  // deleted node back field for field.
  file.contentVersionId.reset();
  file.sizeBytes.reset();
  file.deleted = true;
  seed(folder);
  seed(file);
  EXPECT_EQ(store().nodes().anyNode("n"), file);
  EXPECT_EQ(store().nodes().node("f"), folder);

  // A kind string the reader does not know makes the whole read throw StorageClientError.
  sql().execute("UPDATE node SET kind = 'symlink' WHERE id = 'n'");
  EXPECT_THROW(
      sql().nodes(std::string("SELECT ") + ReplicaStoreTestAccess::nodeColumns() + " FROM node"),
      StorageClientError);
}

// A failure while stepping used to end the list as if the rows had run out.
TEST_F(ReplicaFixture, AFailureWhileSteppingIsAnErrorNotAShorterList) {
  // Gives each read below 300 rows, the same number of steps after which failures are injected.
  for (int i = 0; i < 300; ++i) {
    seed(makeNode(concat("n", std::to_string(i)), concat("name", std::to_string(i))));
    store().attributes().upsertExtendedAttribute("n0", concat("attr", std::to_string(i)), "v");
  }
  struct Case {
    const char* name;
    std::function<void()> read;
  };
  const Case cases[] = {
      {"children", [&] { store().nodes().children("drv_a", std::nullopt); }},
      {"extended attribute names", [&] { store().attributes().extendedAttributeNames("n0"); }},
      {"nodes",
       [&] {
         sql().nodes(std::string("SELECT ") + ReplicaStoreTestAccess::nodeColumns() + " FROM node");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With failures injected after 300 steps, each read must report SQLITE_INTERRUPT rather than
    // return whatever rows it had.
    failStepsAfter(300);
    auto error = expectThrows<SQLiteError>(c.read);
    EXPECT_EQ(error.resultCode(), SQLITE_INTERRUPT);
    stopFailingSteps();
    // Once steps stop failing, the same read succeeds, so the error came only from the injection.
    EXPECT_NO_THROW(c.read());
  }
}

// A single-row read that fails must not pass for "no row": a pending
// operation missed that way would let a remote page overwrite a local change.
TEST_F(ReplicaFixture, SingleRowReadsThatFailThrow) {
  StorageNode n =
      store().nodes().createItem("drv_a", std::nullopt, "n", StorageNodeKind::file, "/s/n");
  const std::string upload =
      "SELECT operation_id, local_path, source_version_id, source_size_bytes, "
      "source_valid_bytes, dirty_ranges FROM upload";
  struct Case {
    const char* name;
    std::function<void()> read;
  };
  const Case cases[] = {
      {"hasPendingOperation", [&] { store().nodes().hasPendingOperation(n.id); }},
      {"pendingCreateKind", [&] { store().nodes().pendingCreateKind(n.id); }},
      {"pendingCreateUpload", [&] { store().nodes().pendingCreateUpload(n.id); }},
      {"metadataValue", [&] { store().connection().metadataValue("k"); }},
      {"queryInt", [&] { count("SELECT COUNT(*) FROM node"); }},
      {"stagedUpload", [&] { sql().stagedUpload(upload); }},
      {"node", [&] { store().nodes().node(n.id); }},
      {"applyRemoteBatch",
       [&] {
         store().remote().applyRemoteBatch(
             {makeNode(n.id, "theirs", std::nullopt, StorageNodeKind::file, 9)}, 5, "drv_a", "org");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With stepping failing from the start, a read that turned the failure into "no row" would
    // pass silently, so each read must throw SQLiteError.
    failStepsAfter(0);
    EXPECT_THROW(c.read(), SQLiteError);
    stopFailingSteps();
  }
  // The failed remote batch left the local name "n" in place and the Drive's change cursor at 0.
  EXPECT_EQ(store().nodes().node(n.id)->name, "n");
  EXPECT_EQ(store().remote().changeCursor("drv_a", "org"), 0);
}

TEST(ReplicaStoreOpen, ProgramsOpeningAnOldFileAtOnceAllSucceed) {
  // Old files may be in either journal mode, so both are tried.
  for (const char* journal : {"WAL", "DELETE"}) {
    SCOPED_TRACE(journal);
    TempDir dir;
    const auto path = dir.path() / "replica.sqlite";
    {
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
      // The old file holds only the six-column upload table, so every opener finds a migration to
      // run.
      const std::string sql = std::string("PRAGMA journal_mode=") + journal +
                              "; CREATE TABLE upload (operation_id TEXT PRIMARY KEY, local_path "
                              "TEXT NOT NULL, upload_session_id TEXT, uploaded_parts BLOB, state "
                              "TEXT NOT NULL, updated_at REAL NOT NULL)";
      ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
      sqlite3_close(db);
    }
    std::vector<std::thread> openers;
    // Four stores open the same file at once. None may throw, and a final open must still see the
    // upload table at 12 columns.
    for (int i = 0; i < 4; ++i) {
      openers.emplace_back([&] {
        try {
          ReplicaStore store(path);
        } catch (const std::exception& e) {
          ADD_FAILURE() << e.what();
        }
      });
    }
    for (auto& t : openers) t.join();
    ReplicaStore store(path);
    EXPECT_EQ(columnsOf(store, "upload").size(), 12u);
  }
}

TEST_F(ReplicaFixture, StagedUploadRows) {
  sql().execute(
      "INSERT INTO pending_operation(id, idempotency_key, drive_id, node_id, kind, payload, "
      "created_at, next_attempt_at) VALUES('o', 'k', 'd', 'n', 'replaceContent', '{}', 0, 0)");
  const std::string query =
      "SELECT operation_id, local_path, source_version_id, source_size_bytes, "
      "source_valid_bytes, dirty_ranges FROM upload WHERE operation_id = ?";
  // Replaces the only upload row with one whose source size is 100 and valid bytes 90, using the
  // given version and dirty ranges.
  auto insert = [&](B version, B ranges) {
    sql().execute("DELETE FROM upload");
    sql().execute(
        "INSERT INTO upload(operation_id, local_path, state, updated_at, source_version_id, "
        "source_size_bytes, source_valid_bytes, dirty_ranges) VALUES('o', '/s/x', 'open', 0, "
        "?, 100, 90, ?)",
        {version, ranges});
  };
  // With no row yet, stagedUpload returns nullopt instead of throwing.
  EXPECT_EQ(sql().stagedUpload(query, {B::text("o")}), std::nullopt);

  // Version v1 with ranges [[0,4]] gives the overlay v1, 100, 90 and one range from 0 to 4.
  insert(B::text("v1"), B::blob("[[0,4]]"));
  auto row = sql().stagedUpload(query, {B::text("o")});
  ASSERT_TRUE(row);
  EXPECT_EQ(row->operationId, "o");
  EXPECT_EQ(row->localPath, "/s/x");
  EXPECT_EQ(row->overlay, (ReplacementOverlay{"v1", 100, 90, {{0, 4}}}));

  // Without a source version the row has no overlay, and the unparseable ranges cause no error.
  insert(B::null(), B::blob("garbage"));
  row = sql().stagedUpload(query, {B::text("o")});
  ASSERT_TRUE(row);
  EXPECT_EQ(row->overlay, std::nullopt);

  // With a version present, dirty ranges that are null or unparseable make the read fail with EIO.
  for (B ranges : {B::null(), B::blob("garbage")}) {
    insert(B::text("v1"), ranges);
    EXPECT_EQ(testing_support::posixCodeOf([&] { sql().stagedUpload(query, {B::text("o")}); }),
              EIO);
  }
}

TEST_F(ReplicaFixture, TransactionsCommitOrLeaveNoTrace) {
  store().connection().transaction([&] { store().connection().setMetadataValue("a", "1"); });
  EXPECT_EQ(store().connection().metadataValue("a"), "1");

  // Any exception from the body rolls back the value written inside it and is rethrown unchanged.
  EXPECT_THROW(store().connection().transaction([&] {
    store().connection().setMetadataValue("b", "1");
    throw PosixError(EBUSY);
  }),
               PosixError);
  EXPECT_EQ(store().connection().metadataValue("b"), std::nullopt);

  // A nested transaction fails; the outer one rolls back.
  EXPECT_THROW(store().connection().transaction([&] {
    store().connection().setMetadataValue("c", "1");
    store().connection().transaction([] {});
  }),
               SQLiteError);
  EXPECT_EQ(store().connection().metadataValue("c"), std::nullopt);

  // A body that already ended the transaction makes the rollback fail; the
  // body's error is the one reported.
  auto error = expectThrows<PosixError>([&] {
    store().connection().transaction([&] {
      sql().execute("ROLLBACK");
      throw PosixError(ENOSPC);
    });
  });
  EXPECT_EQ(error.posixCode(), ENOSPC);

  // transaction returns whatever the body returns.
  EXPECT_EQ(store().connection().transaction([] { return 42; }), 42);
}

TEST_F(ReplicaFixture, ActivityKeepsTheNewestThousandRows) {
  // Fills the table with 1000 rows whose timestamps run from 100 to 1099.
  for (int i = 0; i < 1000; ++i) {
    sql().execute(
        "INSERT INTO activity(id, timestamp, kind, drive_id, name) VALUES(?, ?, 'renamed', 'd', "
        "'n')",
        {B::text(concat("old", std::to_string(i))), B::real(100 + i)});
  }
  // The arguments land as node_id "n", name "new", detail "old" and size_bytes 5, with
  // change_count left NULL.
  store().connection().writeActivity(ActivityKind::renamed, "drv_a", std::string("n"), "new",
                                     std::string("old"), std::int64_t{5}, std::nullopt);
  // One more write trims the table back to 1000 rows by removing the oldest one, old0 at timestamp
  // 100.
  EXPECT_EQ(count("SELECT COUNT(*) FROM activity"), 1000);
  EXPECT_EQ(count("SELECT COUNT(*) FROM activity WHERE id = 'old0'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM activity WHERE kind = 'renamed' AND node_id = 'n' AND "
                  "name = 'new' AND detail = 'old' AND size_bytes = 5 AND change_count IS NULL"),
            1);

  // A failing write is logged and swallowed.
  std::vector<std::string> lines;
  // Captures log lines for this check; the sink is set back to nullptr right after, so later tests
  // log normally.
  Logger::setSinkForTesting([&](LogLevel, const std::string& line) { lines.push_back(line); });
  // Dropping the table makes the next activity write fail.
  sql().execute("DROP TABLE activity");
  EXPECT_NO_THROW(store().connection().writeActivity(ActivityKind::trashed, "d", std::nullopt, "x",
                                                     std::nullopt, std::nullopt, std::nullopt));
  Logger::setSinkForTesting(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("activity_persist_failed kind=trashed"), std::string::npos);
}

}  // namespace
}  // namespace varnel
