/*
 * Tests the replica store's per-Drive health and access rules: pull failures and successes, stored
 * permission and revocation, offline state, storage usage and diagnostics. Everything lives as
 * text rows in the metadata table. Each test writes those rows directly with setMeta or raw SQL,
 * then reads them back through store().health() or store().connection(), so the lenient parsing of
 * stored texts is checked as well as the normal path. Some tests make the database refuse work,
 * through aborting triggers, failStepsAfter(0) or a dropped table, to pin down what reads return
 * and which calls throw.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "Shared/Base/Concat.h"
#include "Shared/Base/JsonFields.h"
#include "Shared/Records/StorageClientError.h"
#include "tests/Shared/Replica/ReplicaTestSupport.h"

namespace varnel {
namespace {

using testing_support::posixCodeOf;
using testing_support::ReplicaFixture;
using B = ReplicaStore::Binding;

TEST_F(ReplicaFixture, PullFailuresCountUntilASuccess) {
  // Fractional seconds: t1 is 1700000000.25 and t2 is 1700000060.25, which comes back verbatim as
  // the stored text checked further down.
  const Date t1 = Date::fromSecondsSince1970(1700000000.25);
  const Date t2 = t1.adding(60);
  EXPECT_EQ(store().health().pullHealth("drv_a"), std::nullopt);
  EXPECT_EQ(
      store().health().recordPullFailure("drv_a", t1, SyncPullFailureReason::serverError, "boom"),
      1);
  // The 600-character detail is stored cut to 512 characters. The reason becomes the latest one,
  // while `since` stays at the first failure, t1.
  EXPECT_EQ(store().health().recordPullFailure("drv_a", t2, SyncPullFailureReason::authentication,
                                               std::string(600, 'x')),
            2);
  auto stall = store().health().pullHealth("drv_a");
  ASSERT_TRUE(stall);
  EXPECT_EQ(stall->since, t1);
  EXPECT_EQ(stall->attemptCount, 2);
  EXPECT_EQ(stall->reason, SyncPullFailureReason::authentication);
  EXPECT_EQ(stall->detail, std::string(512, 'x'));
  EXPECT_EQ(stall->lastSuccessAt, std::nullopt);

  // Seeded so the success can be seen to clear it along with every pullFailure key.
  setMeta("awaitingPullAfterSignIn", "1");
  store().health().recordPullSuccess("drv_a", t2);
  EXPECT_EQ(store().health().pullHealth("drv_a"), std::nullopt);
  EXPECT_EQ(store().health().lastSuccessfulPull("drv_a"), t2);
  EXPECT_EQ(store().connection().metadataValue("lastSuccessfulPullAt:drv_a"), "1700000060.25");
  EXPECT_EQ(count("SELECT COUNT(*) FROM metadata WHERE key LIKE 'pullFailure%' OR key = "
                  "'awaitingPullAfterSignIn'"),
            0);

  // A count text that is not a number counts as zero, so the next failure records 1 instead of
  // throwing.
  setMeta("pullFailureCount:drv_a", "many");
  EXPECT_EQ(store().health().recordPullFailure("drv_a", t2, SyncPullFailureReason::other, ""), 1);
}

// An idle poll records a success every 2 s without a sync of its own; the
// next change is durable again (it syncs the log, which carries the record
// too), also after the record failed, and what it stored is seen by another
// connection.
TEST_F(ReplicaFixture, ASuccessRecordedWithoutASyncLeavesTheConnectionDurable) {
  // logSyncs counts syncs of the log; recording a success must add none of its own.
  const std::uint64_t syncs = sql().logSyncs();
  store().health().recordPullSuccess("drv_a", Date::fromSecondsSince1970(1700000000));
  EXPECT_EQ(sql().logSyncs(), syncs);
  setMeta("after", "1");
  // The next ordinary write syncs exactly once, which also makes the earlier success record
  // durable.
  EXPECT_EQ(sql().logSyncs(), syncs + 1);
  // A second store on the same file reads the success that was recorded without a sync.
  ReplicaStore reader(dbPath());
  EXPECT_EQ(reader.health().lastSuccessfulPull("drv_a"), Date::fromSecondsSince1970(1700000000));

  // Both triggers are needed so recordPullSuccess fails whether it inserts or updates its key.
  sql().execute(
      "CREATE TRIGGER refuse BEFORE INSERT ON metadata BEGIN SELECT RAISE(ABORT, 'full'); END");
  sql().execute(
      "CREATE TRIGGER refuseUpdate BEFORE UPDATE ON metadata BEGIN SELECT RAISE(ABORT, 'full'); "
      "END");
  EXPECT_ANY_THROW(
      store().health().recordPullSuccess("drv_a", Date::fromSecondsSince1970(1700000100)));
  // The refused record leaves the earlier value visible to the other connection.
  EXPECT_EQ(reader.health().lastSuccessfulPull("drv_a"), Date::fromSecondsSince1970(1700000000));
  // Only the insert trigger goes; "later" is a new key, so the write succeeds and must sync once
  // even after the failure.
  sql().execute("DROP TRIGGER refuse");
  const std::uint64_t before = sql().logSyncs();
  setMeta("later", "1");
  EXPECT_EQ(sql().logSyncs(), before + 1);
}

TEST_F(ReplicaFixture, PullHealthReadsStoredTextsLeniently) {
  setMeta("pullFailureCount:drv_a", "3");
  setMeta("pullFailureReason:drv_a", "gremlins");
  // A count and a reason without pullFailureSince give no stall, because the start time is what
  // makes one.
  EXPECT_EQ(store().health().pullHealth("drv_a"), std::nullopt);  // no start, no stall
  setMeta("pullFailureSince:drv_a", "100.5");
  auto stall = store().health().pullHealth("drv_a");
  ASSERT_TRUE(stall);
  // The unknown reason text "gremlins" reads as other, and a missing detail reads as empty.
  EXPECT_EQ(stall->reason, SyncPullFailureReason::other);
  EXPECT_EQ(stall->detail, "");
  EXPECT_EQ(stall->attemptCount, 3);
  // The whole text must be a number: a leading space, trailing letters, empty text or plain
  // letters all read as no value.
  for (const char* text : {" 100", "100x", "", "abc"}) {
    SCOPED_TRACE(text);
    setMeta("lastSuccessfulPullAt:drv_a", text);
    EXPECT_EQ(store().health().lastSuccessfulPull("drv_a"), std::nullopt);
  }
  // A detail is cut by characters, never inside one.
  store().health().recordPullFailure("drv_b", Date::now(), SyncPullFailureReason::other,
                                     std::string(511, 'a') + "é" + "zz");
  // The limit is 512 characters: 511 'a' plus the two-byte 'é' make 512, so only "zz" is dropped
  // and 'é' stays whole.
  EXPECT_EQ(store().connection().metadataValue("pullFailureDetail:drv_b"),
            std::string(511, 'a') + "é");
}

// A recognised stored permission wins over the default. Unrecognised text ("owner") or no stored
// value falls back to the default, and revocation refuses even manage.
TEST_F(ReplicaFixture, WriteAccessFollowsStoredPermissionThenDefault) {
  using P = DrivePermission;
  struct Case {
    const char* name;
    std::optional<std::string> stored;
    std::optional<P> fallback;
    bool revoked;
    bool allows;
  };
  const Case cases[] = {
      {"view beats an edit default", "view", P::edit, false, false},
      {"junk falls back to the default", "owner", P::edit, false, true},
      {"nothing stored, no default", std::nullopt, std::nullopt, false, false},
      {"nothing stored, view default", std::nullopt, P::view, false, false},
      {"manage", "manage", std::nullopt, false, true},
      {"revoked manage", "manage", P::manage, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from an empty metadata table, so no case sees rows left by the one before.
    sql().execute("DELETE FROM metadata");
    // Another Drive's flags, read by the same statement, never count.
    setMeta("revoked:drv_b", "1");
    setMeta("permission:drv_b", "view");
    // A key that is a prefix of drv_a's own must not be taken as drv_a's permission.
    setMeta("permission:drv_", "view");
    if (c.stored) setMeta("permission:drv_a", *c.stored);
    if (c.revoked) setMeta("revoked:drv_a", "1");
    EXPECT_EQ(store().health().allowsWrites("drv_a", c.fallback), c.allows);
    const ReplicaDriveHealth::Access access = store().health().access("drv_a", c.fallback);
    EXPECT_EQ(access.revoked, c.revoked);
    EXPECT_EQ(access.writesAllowed, c.allows);
    // Without a default, requireWritable refuses only on revocation or a stored "view". So "owner"
    // and "nothing stored" pass here although allowsWrites refused them.
    if (c.revoked || c.stored == "view") {
      EXPECT_EQ(posixCodeOf([&] { store().health().requireWritable("drv_a"); }), EROFS);
    } else {
      EXPECT_NO_THROW(store().health().requireWritable("drv_a"));
    }
    // Given the default, the check a change makes refuses exactly what the
    // access read refuses.
    const auto withDefault = [&] { store().health().requireWritable("drv_a", c.fallback); };
    if (c.allows) {
      EXPECT_NO_THROW(withDefault());
    } else {
      EXPECT_EQ(posixCodeOf(withDefault), EROFS);
    }
  }
}

TEST_F(ReplicaFixture, RequireWritableChecksOfflineThenRevokedThenView) {
  EXPECT_NO_THROW(store().health().requireWritable("drv_a"));  // nothing stored passes
  // Only the text "1" marks a Drive as revoked; "yes" does not.
  setMeta("revoked:drv_a", "yes");
  EXPECT_FALSE(store().health().isRevoked("drv_a"));
  EXPECT_NO_THROW(store().health().requireWritable("drv_a"));
  setMeta("revoked:drv_a", "1");
  setMeta("permission:drv_a", "manage");
  EXPECT_EQ(posixCodeOf([&] { store().health().requireWritable("drv_a"); }), EROFS);
  // Known-offline is checked before revocation, so this error is a StorageClientError of kind
  // offline rather than EROFS.
  setMeta("connectivityKnownOffline", "1");
  EXPECT_TRUE(store().health().isKnownOffline());
  try {
    store().health().requireWritable("drv_a");
    ADD_FAILURE() << "nothing thrown";
  } catch (const StorageClientError& e) {
    EXPECT_EQ(e.kind(), StorageClientError::Kind::offline);
  }
  setMeta("connectivityKnownOffline", "0");
  // With offline and revocation cleared, a stored "view" alone still refuses.
  setMeta("revoked:drv_a", "0");
  setMeta("permission:drv_a", "view");
  EXPECT_EQ(posixCodeOf([&] { store().health().requireWritable("drv_a"); }), EROFS);
}

// An access check that cannot read its value used to let the change through.
TEST_F(ReplicaFixture, UnreadableAccessValuesRefuse) {
  setMeta("permission:drv_a", "edit");
  // While steps fail, the access reads refuse: revoked reads true and writes are off, and
  // requireWritable and createItem surface the SQLiteError. isKnownOffline reads false and
  // storageUsage reads none.
  failStepsAfter(0);
  EXPECT_TRUE(store().health().isRevoked("drv_a"));
  EXPECT_FALSE(store().health().allowsWrites("drv_a", DrivePermission::edit));
  const ReplicaDriveHealth::Access access = store().health().access("drv_a", DrivePermission::edit);
  EXPECT_TRUE(access.revoked);
  EXPECT_FALSE(access.writesAllowed);
  EXPECT_THROW(store().health().requireWritable("drv_a"), SQLiteError);
  EXPECT_THROW(store().health().requireWritable("drv_a", DrivePermission::edit), SQLiteError);
  EXPECT_THROW(store().nodes().createItem("drv_a", std::nullopt, "x", StorageNodeKind::file, {}),
               SQLiteError);
  EXPECT_FALSE(store().health().isKnownOffline());
  EXPECT_EQ(store().health().storageUsage("org"), std::nullopt);
  stopFailingSteps();
  // Once steps succeed again, the stored "edit" allows writes even with no default.
  EXPECT_FALSE(store().health().isRevoked("drv_a"));
  EXPECT_TRUE(store().health().allowsWrites("drv_a", std::nullopt));
}

TEST_F(ReplicaFixture, StorageUsageNeedsTwoWholeNumbers) {
  // A negative used value is stored clamped to "0".
  store().health().setStorageUsage("org", -5, 10);
  EXPECT_EQ(store().connection().metadataValue("storageUsedBytes:org"), "0");
  EXPECT_EQ(store().health().storageUsage("org"), (ReplicaDriveHealth::StorageUsage{0, 10}));
  struct Case {
    const char* used;
    std::optional<ReplicaDriveHealth::StorageUsage> expected;
  };
  // A leading '+' is accepted. Trailing letters, empty text, or a value past the 64-bit range read
  // as no usage.
  for (const Case& c :
       {Case{"+7", ReplicaDriveHealth::StorageUsage{7, 10}}, Case{"7b", std::nullopt},
        Case{"", std::nullopt}, Case{"99999999999999999999", std::nullopt}}) {
    SCOPED_TRACE(c.used);
    setMeta("storageUsedBytes:org", c.used);
    EXPECT_EQ(store().health().storageUsage("org"), c.expected);
  }
  // With the used key gone, usage reads as none even though the total is still stored.
  store().connection().removeMetadataValue("storageUsedBytes:org");
  EXPECT_EQ(store().health().storageUsage("org"), std::nullopt);
}

TEST_F(ReplicaFixture, APermissionThatAllowsWritesMakesQueuedWorkDue) {
  auto insertOp = [&](const std::string& id, const std::string& state, int paused) {
    sql().execute(
        "INSERT INTO pending_operation(id, idempotency_key, drive_id, node_id, kind, payload, "
        "created_at, next_attempt_at, state, quota_paused) VALUES(?, ?, 'drv_a', 'n', 'trash', "
        "'{}', 0, 1e12, ?, ?)",
        {B::text(id), B::text("k" + id), B::text(state), B::int64(paused)});
  };
  // One pending, one in-flight and one quota-paused row, all scheduled far ahead (1e12); dueCount
  // counts rows brought before 1e11.
  insertOp("a", "pending", 0);
  insertOp("b", "in_flight", 0);
  insertOp("c", "pending", 1);
  auto dueCount = [&] {
    return count("SELECT COUNT(*) FROM pending_operation WHERE next_attempt_at < 1e11");
  };
  setMeta("revoked:drv_a", "1");
  // Setting view clears the revocation flag to "0" but makes nothing due.
  store().health().setPermission("drv_a", DrivePermission::view);
  EXPECT_EQ(store().connection().metadataValue("revoked:drv_a"), "0");
  EXPECT_EQ(dueCount(), 0);
  store().health().setPermission("drv_a", DrivePermission::edit);
  // Moving to edit, which allows writes, makes all three rows due, the in-flight and quota-paused
  // ones included.
  EXPECT_EQ(dueCount(), 3);
  sql().execute("UPDATE pending_operation SET next_attempt_at = 1e12");
  // Going from edit to manage, then to view, makes nothing due: manage follows a permission that
  // already allowed writes.
  store().health().setPermission("drv_a", DrivePermission::manage);
  store().health().setPermission("drv_a", DrivePermission::view);
  EXPECT_EQ(dueCount(), 0);
  EXPECT_EQ(store().connection().metadataValue("permission:drv_a"), "view");
}

TEST_F(ReplicaFixture, DiagnosticsAreCutPrunedAndNeverThrow) {
  // The message is cut to 2048 characters, and the absent fields are stored as "{}".
  store().connection().recordDiagnostic("sync", std::string(3000, 'm'));
  store().connection().recordDiagnostic("upload", "msg", {{"operationId", "OP"}});
  std::vector<std::pair<std::string, std::string>> rows;
  sql().forEachRow("SELECT message, fields FROM diagnostic ORDER BY timestamp", {},
                   [&](const SQLiteStatement& s) { rows.emplace_back(s.text(0), s.blob(1)); });
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].first.size(), 2048u);
  EXPECT_EQ(rows[0].second, "{}");
  EXPECT_EQ(Json::parse(rows[1].second), (Json{{"operationId", "OP"}}));

  // 2000 old rows with timestamps 0 to 1999. Recording one more keeps the count at 2000 by
  // dropping the oldest, d0.
  for (int i = 0; i < 2000; ++i) {
    sql().execute(
        "INSERT INTO diagnostic(id, timestamp, category, message, fields) VALUES(?, ?, 'sync', "
        "'old', '{}')",
        {B::text(concat("d", std::to_string(i))), B::real(i)});
  }
  store().connection().recordDiagnostic("sync", "newest");
  EXPECT_EQ(count("SELECT COUNT(*) FROM diagnostic"), 2000);
  EXPECT_EQ(count("SELECT COUNT(*) FROM diagnostic WHERE message = 'newest'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM diagnostic WHERE id = 'd0'"), 0);

  std::vector<std::string> lines;
  // The sink captures log lines. Both the dropped table and the field value "\xff" end in a
  // diagnostic_persist_failed line instead of an exception.
  Logger::setSinkForTesting([&](LogLevel, const std::string& line) { lines.push_back(line); });
  sql().execute("DROP TABLE diagnostic");
  EXPECT_NO_THROW(store().connection().recordDiagnostic("sync", "lost"));
  EXPECT_NO_THROW(store().connection().recordDiagnostic("sync", "bad", {{"k", "\xff"}}));
  Logger::setSinkForTesting(nullptr);
  EXPECT_EQ(lines,
            (std::vector<std::string>{"diagnostic_persist_failed", "diagnostic_persist_failed"}));
}

}  // namespace
}  // namespace varnel
