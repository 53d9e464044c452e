// Statements kept per connection: a kept statement must behave exactly as a
// fresh one would, however the previous use of it ended.
#include "Shared/Replica/SQLiteStatementCache.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Shared/Replica/SQLiteError.h"
#include "tests/Shared/Replica/ReplicaTestSupport.h"

namespace varnel {
namespace {

using testing_support::TempDir;

struct Connection {
  explicit Connection(const std::filesystem::path& path) {
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) throw std::runtime_error("open failed");
    sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
  }
  ~Connection() { sqlite3_close_v2(db); }
  void exec(const char* sql) {
    ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  }
  sqlite3* db = nullptr;
};

std::vector<std::int64_t> column(SQLiteStatement& s) {
  std::vector<std::int64_t> values;
  while (s.step()) values.push_back(s.int64(0));
  return values;
}

TEST(SQLiteStatementCache, KeptStatementsStartFreshEveryTime) {
  TempDir dir;
  Connection c(dir.path() / "db.sqlite");
  c.exec("CREATE TABLE t(v INTEGER); INSERT INTO t VALUES (1), (2), (3)");
  SQLiteStatementCache cache;
  const char* sql = "SELECT v FROM t WHERE v >= ? ORDER BY v";

  sqlite3_stmt* first = nullptr;
  {
    SQLiteStatement s = cache.statement(c.db, sql);
    first = s.handle();
    s.bind({ReplicaBinding::int64(2)});
    ASSERT_TRUE(s.step());  // left in the middle of its rows
  }
  {
    SQLiteStatement s = cache.statement(c.db, sql);
    EXPECT_EQ(s.handle(), first) << "the kept statement is lent again";
    // Nothing bound this time: the earlier binding must be gone (NULL
    // compares as no row), and the rows start from the first.
    EXPECT_EQ(column(s), std::vector<std::int64_t>{});
    sqlite3_reset(s.handle());
    s.bind({ReplicaBinding::int64(1)});
    EXPECT_EQ(column(s), (std::vector<std::int64_t>{1, 2, 3}));
  }
  EXPECT_EQ(cache.size(), 1u);
}

TEST(SQLiteStatementCache, ATextRunFromInsideItsOwnRowsGetsAStatementOfItsOwn) {
  TempDir dir;
  Connection c(dir.path() / "db.sqlite");
  c.exec("CREATE TABLE t(v INTEGER); INSERT INTO t VALUES (1), (2)");
  SQLiteStatementCache cache;
  const char* sql = "SELECT v FROM t ORDER BY v";

  std::vector<std::int64_t> outer;
  std::vector<std::int64_t> inner;
  {
    SQLiteStatement s = cache.statement(c.db, sql);
    while (s.step()) {
      outer.push_back(s.int64(0));
      SQLiteStatement nested = cache.statement(c.db, sql);
      EXPECT_NE(nested.handle(), s.handle());
      for (std::int64_t v : column(nested)) inner.push_back(v);
    }
  }
  EXPECT_EQ(outer, (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(inner, (std::vector<std::int64_t>{1, 2, 1, 2}));
  EXPECT_EQ(cache.size(), 1u);
}

TEST(SQLiteStatementCache, PastItsCapacityIdleStatementsAreDroppedAndFailuresKeepNothing) {
  TempDir dir;
  Connection c(dir.path() / "db.sqlite");
  SQLiteStatementCache cache(2);
  {
    SQLiteStatement held = cache.statement(c.db, "SELECT 1");
    { SQLiteStatement s = cache.statement(c.db, "SELECT 2"); }
    // Full: "SELECT 2" is idle and goes, the lent "SELECT 1" stays.
    { SQLiteStatement s = cache.statement(c.db, "SELECT 3"); }
    EXPECT_EQ(cache.size(), 2u);
    SQLiteStatement again = cache.statement(c.db, "SELECT 4");
    SQLiteStatement more = cache.statement(c.db, "SELECT 5");
    ASSERT_TRUE(more.step());
    EXPECT_EQ(more.int64(0), 5) << "an uncached statement still works";
    EXPECT_LE(cache.size(), 2u);
  }
  EXPECT_THROW(cache.statement(c.db, "SELECT FROM nowhere"), SQLiteError);
  EXPECT_LE(cache.size(), 2u);
}

// A query whose reader stopped early (its callback threw) must not keep the
// store's connection reading an old snapshot: another connection's commit
// is seen at once, and the file can still be checkpointed whole.
TEST(SQLiteStatementCache, AStoreQueryLeftEarlyHoldsNoSnapshot) {
  TempDir dir;
  const auto path = dir.path() / "replica.sqlite";
  ReplicaStore store(path);
  ReplicaStore other(path);
  ReplicaStoreTestAccess access(store);
  store.connection().setMetadataValue("a", "1");
  store.connection().setMetadataValue("b", "1");
  const char* sql = "SELECT key FROM metadata ORDER BY key";
  EXPECT_THROW(access.forEachRow(sql, {}, [](const SQLiteStatement&) { throw 7; }), int);

  other.connection().setMetadataValue("b", "2");
  EXPECT_EQ(store.connection().metadataValue("b"), "2");
  int rows = 0;
  access.forEachRow(sql, {}, [&](const SQLiteStatement&) { ++rows; });
  EXPECT_GE(rows, 2);

  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  int logFrames = -1;
  int checkpointed = -1;
  EXPECT_EQ(sqlite3_wal_checkpoint_v2(raw, nullptr, SQLITE_CHECKPOINT_TRUNCATE, &logFrames,
                                      &checkpointed),
            SQLITE_OK)
      << sqlite3_errmsg(raw);
  sqlite3_close_v2(raw);
}

// Reads made together see one snapshot; a write begun inside ends it, an
// exception ends it, and nothing of it is left holding the database.
TEST(SQLiteStatementCache, ReadsTogetherShareOneSnapshotAndLeaveNothingOpen) {
  TempDir dir;
  const auto path = dir.path() / "replica.sqlite";
  ReplicaStore store(path);
  ReplicaStore other(path);
  store.connection().setMetadataValue("a", "1");
  store.connection().readTogether([&] {
    EXPECT_EQ(store.connection().metadataValue("a"), "1");
    other.connection().setMetadataValue("a", "2");
    EXPECT_EQ(store.connection().metadataValue("a"), "1")
        << "one snapshot for the reads made together";
    store.connection().setMetadataValue("b", "1");
    EXPECT_EQ(store.connection().metadataValue("a"), "2") << "a write inside ends the shared read";
  });
  EXPECT_THROW(store.connection().readTogether([&] {
    EXPECT_EQ(store.connection().metadataValue("a"), "2");
    throw 7;
  }),
               int);
  other.connection().setMetadataValue("a", "3");
  EXPECT_EQ(store.connection().metadataValue("a"), "3");
  store.health().recordPullSuccess("drv", Date::fromSecondsSince1970(1));
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  EXPECT_EQ(sqlite3_wal_checkpoint_v2(raw, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr),
            SQLITE_OK)
      << "no read left open";
  sqlite3_close_v2(raw);
}

}  // namespace
}  // namespace varnel
