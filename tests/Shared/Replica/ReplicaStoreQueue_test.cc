#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <future>
#include <set>

#include "Shared/Records/StorageClientError.h"
#include "Shared/Replica/SQLiteError.h"
#include "Shared/Support/IncomingNames.h"
#include "Shared/Support/SyncPoint.h"
#include "tests/Shared/Replica/StagingTestSupport.h"

namespace varnel::replica_store_queue_test {
namespace {

using testing_support::makeFolder;
using testing_support::makeNode;
using B = ReplicaStore::Binding;

class ReplicaQueue : public testing_support::StagingFixture {
 protected:
  PendingOperation opFor(const std::string& nodeId, std::size_t index = 0) {
    std::vector<PendingOperation> due =
        store().queue().dueOperations("drv_a", Date::now().adding(3600));
    std::vector<PendingOperation> mine;
    for (auto& op : due) {
      if (op.nodeId == nodeId) mine.push_back(op);
    }
    EXPECT_GT(mine.size(), index);
    return mine.at(index);
  }
  std::vector<std::string> dueIds(Date at = Date::now()) {
    std::vector<std::string> ids;
    for (const auto& op : store().queue().dueOperations("drv_a", at)) ids.push_back(op.id);
    return ids;
  }
  StorageNode served(StorageNode n, const std::string& id, std::int64_t version) {
    n.id = id;
    n.metadataVersion = version;
    return n;
  }
};

// The mount may still name a node by its create's identifier after the
// create committed as another: attributes set, read and removed through it
// are the committed node's, never rows of a node that no longer exists.
// The claim reads the queue a page at a time, and still offers every due
// operation in queue order, across pages, until one is taken.
TEST_F(ReplicaQueue, TheClaimWalksTheWholeQueueInOrderAcrossPages) {
  constexpr int kQueued = 75;
  std::vector<std::string> queued;
  for (int i = 0; i < kQueued; ++i) {
    queued.push_back(store()
                         .nodes()
                         .createItem("drv_a", std::nullopt, "f" + std::to_string(i),
                                     StorageNodeKind::folder, std::nullopt)
                         .id);
  }
  // Two operations made in the same instant keep their order by identifier.
  sql().execute(
      "UPDATE pending_operation SET created_at = 5, next_attempt_at = 0 WHERE node_id IN "
      "(?, ?)",
      {B::text(queued[40]), B::text(queued[41])});
  const Date later = Date::now().adding(10);
  const auto walk = [&](const std::string& take) {
    std::vector<std::string> offered;
    auto claimed = store().queue().claimDueOperation(
        "drv_a", later, later.adding(300), {}, [&](const PendingOperation& op) {
          offered.push_back(op.nodeId);
          return op.nodeId == take ? varnel::ReplicaQueue::ClaimDecision::claim
                                   : varnel::ReplicaQueue::ClaimDecision::skip;
        });
    return std::make_pair(claimed, offered);
  };
  std::vector<std::string> order;
  sql().forEachRow("SELECT node_id FROM pending_operation ORDER BY created_at, id", {},
                   [&](const SQLiteStatement& s) { order.push_back(s.text(0)); });

  auto [none, all] = walk("");
  EXPECT_FALSE(none.has_value());
  EXPECT_EQ(all, order);

  auto [last, upToLast] = walk(order.back());
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->nodeId, order.back());
  EXPECT_EQ(upToLast, order);
}

TEST_F(ReplicaQueue, AttributesNamedByACommittedCreatesOldIdentifierAreTheNewNodes) {
  StorageNode folder = store().nodes().createItem("drv_a", std::nullopt, "Docs",
                                                  StorageNodeKind::folder, std::nullopt);
  store().attributes().upsertExtendedAttribute(folder.id, "before", "1");
  ASSERT_TRUE(store().queue().commitOperation(opFor(folder.id), served(folder, "fol_service", 1)));

  store().attributes().upsertExtendedAttribute(folder.id, "after", "2");
  const std::vector<std::string> both{"after", "before"};
  EXPECT_EQ(store().attributes().extendedAttributeNames("fol_service"), both);
  EXPECT_EQ(store().attributes().extendedAttributeNames(folder.id), both);
  EXPECT_EQ(store().attributes().extendedAttribute(folder.id, "after"), "2");
  store().attributes().removeExtendedAttribute(folder.id, "before");
  EXPECT_EQ(store().attributes().extendedAttributeNames("fol_service"),
            std::vector<std::string>{"after"});
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM extended_attribute WHERE node_id = ?", {B::text(folder.id)}), 0);
}

// Children of a new folder must follow it when its create commits under the
// service's identifier, and their own creates must name that identifier.
TEST_F(ReplicaQueue, CommittedFolderKeepsItsChildrenAndTheirCreatesNameTheCommittedParent) {
  StorageNode folder = store().nodes().createItem("drv_a", std::nullopt, "Docs",
                                                  StorageNodeKind::folder, std::nullopt);
  StorageNode file = store().nodes().createItem("drv_a", folder.id, "a.txt", StorageNodeKind::file,
                                                newWholeFile("abc").string());
  store().staging().markUploadReady(file.id);
  const PendingOperation folderCreate = opFor(folder.id);
  const PendingOperation fileCreateBefore = opFor(file.id);
  EXPECT_FALSE(store().queue().nothingBlocks(fileCreateBefore));

  StorageNode returned = served(folder, "fol_service", 1);
  auto pair = store().queue().commitOperation(folderCreate, returned);
  ASSERT_TRUE(pair);
  EXPECT_EQ(*pair, (varnel::ReplicaQueue::NodeIdReplacement{folder.id, "fol_service"}));

  auto listed = store().nodes().children("drv_a", std::string("fol_service"));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, file.id);
  EXPECT_TRUE(store().nodes().children("drv_a", folder.id).empty());

  const PendingOperation fileCreate = opFor(file.id);
  EXPECT_EQ(Json::parse(fileCreate.payload)["parentId"], "fol_service");
  EXPECT_TRUE(store().queue().nothingBlocks(fileCreate));
  // A command built from an operation read before the commit is resolved too.
  EXPECT_EQ(Json::parse(fileCreateBefore.payload)["parentId"], folder.id);
  Json sent = Json::parse(store().queue().resolvedPayload(fileCreateBefore));
  EXPECT_EQ(sent["parentId"], "fol_service");
  EXPECT_EQ(sent["name"], "a.txt");

  // After a restart the in-memory map is gone; the rows still hold.
  store_.reset();
  store_ = std::make_unique<ReplicaStore>(dbPath());
  EXPECT_EQ(Json::parse(opFor(file.id).payload)["parentId"], "fol_service");
  EXPECT_EQ(store().nodes().children("drv_a", std::string("fol_service")).size(), 1u);
}

TEST_F(ReplicaQueue, ResolvedPayloadLeavesOtherPayloadsAlone) {
  PendingOperation op;
  for (const char* payload : {"{}", "not json", R"({"name":"x","parentId":null})",
                              R"({"name":"x","parentId":"fol_unknown"})"}) {
    SCOPED_TRACE(payload);
    op.payload = payload;
    EXPECT_EQ(store().queue().resolvedPayload(op), payload);
  }
}

TEST_F(ReplicaQueue, CommitOfACreateUnderTheServiceIdentifierMovesEverythingToIt) {
  StorageNode file = store().nodes().createItem(
      "drv_a", std::nullopt, "a.txt", StorageNodeKind::file, newWholeFile("abc").string());
  store().staging().markUploadReady(file.id);
  store().attributes().upsertExtendedAttribute(file.id, "com.example.tag", "red");
  const std::string staging = *store().staging().latestUploadPath(file.id);
  const PendingOperation create = opFor(file.id);
  // A later rename of the not yet committed file is folded into the create,
  // so queue a trash behind it directly.
  sql().execute(
      "INSERT INTO pending_operation(id, idempotency_key, drive_id, node_id, kind, payload, "
      "created_at, next_attempt_at) VALUES('op_later', 'k_later', 'drv_a', ?, 'trash', '{}', ?, ?)",
      {B::text(file.id), B::real(create.createdAt.secondsSince1970() + 1), B::real(1e12)});

  StorageNode returned = served(file, "fil_service", 3);
  returned.name = "server-name.txt";
  returned.contentVersionId = "ver_1";
  returned.sizeBytes = 3;
  auto pair = store().queue().commitOperation(create, returned);
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->second, "fil_service");

  EXPECT_FALSE(std::filesystem::exists(staging));
  EXPECT_EQ(count("SELECT COUNT(*) FROM staging_cleanup"), 0);
  EXPECT_EQ(store().attributes().extendedAttribute("fil_service", "com.example.tag"), "red");
  EXPECT_FALSE(store().nodes().anyNode(file.id));
  auto live = store().nodes().node("fil_service");
  ASSERT_TRUE(live);
  EXPECT_EQ(live->name, "a.txt");  // the queued local state stays visible
  EXPECT_EQ(live->metadataVersion, 3);
  EXPECT_EQ(store().nodes().confirmedNode("fil_service")->name, "server-name.txt");
  // The next operation follows the node and is rebased and due now.
  auto later = opFor("fil_service");
  EXPECT_EQ(later.id, "op_later");
  EXPECT_EQ(later.baseMetadataVersion, 3);
  EXPECT_EQ(later.baseContentVersionId, "ver_1");
  EXPECT_EQ(count("SELECT COUNT(*) FROM activity WHERE kind = 'uploaded' AND size_bytes = 3"), 1);
  { EXPECT_EQ(sql().resolvedNodeId(file.id), "fil_service"); }
}

// A create the service carried out after the client gave up is answered, on
// its retry, as it was the first time: an answer older than what the change
// feed brought since (the folder renamed and trashed at version 2) never
// rolls the confirmed state back, and the replica goes on from version 2.
TEST_F(ReplicaQueue, AReplayedAnswerOlderThanTheFeedNeverRollsTheNodeBack) {
  struct Case {
    const char* name;
    bool laterOperation;
  } cases[] = {{"nothing queued behind the create", false},
               {"a rename queued behind the create", true}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string serviceId = "fld_service" + std::to_string(++n);
    StorageNode made = store().nodes().createItem("drv_a", std::nullopt, "Made" + std::to_string(n),
                                                  StorageNodeKind::folder, std::nullopt);
    const PendingOperation create = opFor(made.id);
    if (c.laterOperation) {
      sql().execute(
          "INSERT INTO pending_operation(id, idempotency_key, drive_id, node_id, kind, payload, "
          "created_at, next_attempt_at) VALUES(?, ?, 'drv_a', ?, 'rename', '{}', ?, ?)",
          {B::text("op_later" + std::to_string(n)), B::text("k_later" + std::to_string(n)),
           B::text(made.id), B::real(create.createdAt.secondsSince1970() + 1), B::real(1e12)});
    }
    StorageNode first = served(made, serviceId, 1);
    StorageNode since = served(made, serviceId, 2);
    since.name = "Elsewhere";
    since.deleted = true;
    store().remote().applyRemoteBatch({since}, 10 + n, "drv_a", "org_a");

    ASSERT_TRUE(store().queue().commitOperation(create, first));
    EXPECT_EQ(store().nodes().confirmedNode(serviceId), since);
    std::optional<StorageNode> local = store().nodes().anyNode(serviceId);
    ASSERT_TRUE(local);
    EXPECT_EQ(local->metadataVersion, 2);
    EXPECT_TRUE(local->deleted);
    EXPECT_FALSE(store().nodes().node(serviceId));
    if (c.laterOperation) {
      // Still rebased onto what the create produced: the service decides
      // whether the rename still applies, and a refusal restores version 2.
      EXPECT_EQ(opFor(serviceId).baseMetadataVersion, 1);
      EXPECT_EQ(local->name, made.name);
    } else {
      EXPECT_EQ(*local, since);
    }
  }
}

TEST_F(ReplicaQueue, CommitWithoutANodeOnlyDropsTheOperationAndItsStagingFile) {
  StorageNode n = makeNode("fil_1", "a.txt");
  const std::string staging = stagedEdit(n);
  store().staging().markUploadReady(n.id);
  const PendingOperation op = opFor(n.id);
  EXPECT_FALSE(store().queue().commitOperation(op, std::nullopt));
  EXPECT_EQ(count("SELECT COUNT(*) FROM pending_operation"), 0);
  EXPECT_FALSE(std::filesystem::exists(staging));
  EXPECT_EQ(store().nodes().node(n.id), n);
  EXPECT_EQ(store().nodes().confirmedNode(n.id), n);
  // The previous node names the activity row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM activity WHERE kind = 'updated' AND name = 'a.txt'"), 1);
}

TEST_F(ReplicaQueue, CommitOfARenameWritesNoActivityAndShowsTheServiceState) {
  StorageNode n = makeNode("fil_1", "a.txt");
  seed(n);
  store().nodes().renameOrMove(n.id, std::nullopt, "b.txt");
  StorageNode returned = n;
  returned.name = "b.txt";
  returned.metadataVersion = 2;
  EXPECT_FALSE(store().queue().commitOperation(opFor(n.id), returned));
  EXPECT_EQ(store().nodes().node(n.id), returned);
  EXPECT_EQ(count("SELECT COUNT(*) FROM activity WHERE kind IN ('uploaded', 'updated')"), 0);
}

TEST_F(ReplicaQueue, DueOperationsFollowStateUploadQuotaAndTime) {
  StorageNode a = makeNode("fil_a", "a.txt");
  stagedEdit(a);  // upload open: not due
  const std::string openOp = ops(a.id)[0].id;
  EXPECT_TRUE(dueIds().empty());
  store().staging().markUploadReady(a.id);
  EXPECT_EQ(dueIds(), std::vector<std::string>{openOp});
  store().staging().recordUploadSession(openOp, "ups", 1);
  EXPECT_EQ(dueIds(), std::vector<std::string>{openOp});
  setOperationState(openOp, "in_flight");
  EXPECT_TRUE(dueIds().empty());
  store().queue().requeueInFlightOperations("drv_b");
  EXPECT_TRUE(dueIds().empty());
  store().queue().requeueInFlightOperations("drv_a");
  EXPECT_EQ(dueIds(), std::vector<std::string>{openOp});
  store().queue().pauseForQuota(openOp);
  EXPECT_TRUE(dueIds().empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM diagnostic WHERE category = 'upload' AND message = ?",
                  {B::text("Storage full \xE2\x80\x94 upload paused")}),
            1);
  EXPECT_EQ(count("SELECT LENGTH(CAST(last_error AS BLOB)) FROM pending_operation"), 30);
}

TEST_F(ReplicaQueue, OperationsOfANodeGoOneAtATimeAndChildrenWaitForTheirFolder) {
  seed(makeNode("fil_a", "a.txt"));
  for (const char* id : {"op_2", "op_1"}) {
    sql().execute(
        "INSERT INTO pending_operation(id, idempotency_key, drive_id, node_id, kind, payload, "
        "created_at, next_attempt_at) VALUES(?, ?, 'drv_a', 'fil_a', 'trash', '{}', 5, 5)",
        {B::text(id), B::text(std::string("k") + id)});
  }
  auto due = store().queue().dueOperations("drv_a", Date::now());
  ASSERT_EQ(due.size(), 2u);
  EXPECT_EQ(due[0].id, "op_1");
  EXPECT_TRUE(store().queue().nothingBlocks(due[0]));
  EXPECT_FALSE(store().queue().nothingBlocks(due[1]));

  StorageNode folder = store().nodes().createItem("drv_a", std::nullopt, "New",
                                                  StorageNodeKind::folder, std::nullopt);
  setOperationState(ops(folder.id)[0].id, "in_flight");
  StorageNode child =
      store().nodes().createItem("drv_a", folder.id, "sub", StorageNodeKind::folder, std::nullopt);
  EXPECT_FALSE(store().queue().nothingBlocks(opFor(child.id)));
}

TEST_F(ReplicaQueue, RetryBacksOffAndKeepsTheErrorCode) {
  seed(makeNode("fil_a", "a.txt"));
  store().nodes().renameOrMove("fil_a", std::nullopt, "b.txt");
  const std::string id = ops("fil_a")[0].id;
  struct Case {
    std::int64_t attempt;
    double delay;
    std::exception_ptr error;
    const char* code;
  };
  const Case cases[] = {
      {0, 1, std::make_exception_ptr(StorageClientError::server(503, "busy")), "server_503"},
      {5, 32, std::make_exception_ptr(StorageClientError::offline()), "offline"},
      {8, 256, std::make_exception_ptr(PosixError(EIO)), "other"},
      {20, 300, std::make_exception_ptr(std::runtime_error("x")), "other"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attempt);
    const double before = Date::now().secondsSince1970();
    store().queue().scheduleRetry(id, c.attempt, c.error);
    double next = 0;
    std::string code;
    std::int64_t attempts = 0;
    sql().forEachRow(
        "SELECT next_attempt_at, last_error_code, attempt_count FROM pending_operation", {},
        [&](const SQLiteStatement& s) {
          next = s.real(0);
          code = s.text(1);
          attempts = s.int64(2);
        });
    EXPECT_GE(next, before + c.delay);
    EXPECT_LT(next, before + c.delay + 5);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(attempts, c.attempt);
  }
  store().queue().scheduleRetry(
      id, 1, std::make_exception_ptr(StorageClientError::server(500, std::string(3000, 'e'))));
  EXPECT_EQ(count("SELECT LENGTH(last_error) FROM pending_operation"), 1024);
}

// A database failure in the middle of a listing is an error, never a shorter
// list that would look like less due work.
TEST_F(ReplicaQueue, AFailureWhileReadingDueWorkIsAnError) {
  seed(makeNode("fil_a", "a.txt"));
  store().connection().transaction([&] {
    for (int i = 0; i < 40; ++i) {
      sql().execute(
          "INSERT INTO pending_operation(id, idempotency_key, drive_id, node_id, kind, payload, "
          "created_at, next_attempt_at) VALUES(?, ?, 'drv_a', 'fil_a', 'trash', '{}', ?, 0)",
          {B::text("op_" + std::to_string(i)), B::text("k_" + std::to_string(i)), B::real(i)});
    }
  });
  int failures = 0;
  for (int budget = 0; budget < 4000; budget += 25) {
    failStepsAfter(budget);
    try {
      EXPECT_EQ(store().queue().dueOperations("drv_a", Date::now()).size(), 40u) << budget;
      stopFailingSteps();
      break;
    } catch (const SQLiteError&) {
      ++failures;
    }
    stopFailingSteps();
  }
  EXPECT_GT(failures, 2);
}

// When the queue's next operation comes due: the earliest later time among
// the operations the claim could send, whatever else is queued.
TEST_F(ReplicaQueue, TheNextDueTimeIsTheEarliestSendableOneAfterTheGivenTime) {
  const double now = Date::now().secondsSince1970();
  auto queue = [&](const std::string& id, const std::string& drive, double due,
                   const std::string& state = "pending", int quotaPaused = 0) {
    sql().execute(
        "INSERT INTO pending_operation(id, idempotency_key, drive_id, node_id, kind, payload, "
        "created_at, next_attempt_at, state, quota_paused) VALUES(?, ?, ?, ?, 'trash', '{}', ?, "
        "?, ?, ?)",
        {B::text(id), B::text("k_" + id), B::text(drive), B::text("fil_" + id), B::real(now),
         B::real(due), B::text(state), B::int64(quotaPaused)});
  };
  auto next = [&](double after) {
    std::optional<Date> at =
        store().queue().nextAttemptAfter("drv_a", Date::fromSecondsSince1970(after));
    return at ? std::optional<double>(at->secondsSince1970()) : std::nullopt;
  };
  EXPECT_EQ(next(now), std::nullopt);
  queue("other_drive", "drv_b", now + 10);
  queue("in_flight", "drv_a", now + 20, "in_flight");
  queue("quota", "drv_a", now + 30, "pending", 1);
  EXPECT_EQ(next(now), std::nullopt);
  queue("late", "drv_a", now + 300);
  queue("soon", "drv_a", now + 60);
  queue("past", "drv_a", now - 5);
  // A new file still open for writing is not sendable, however early.
  StorageNode open = store().nodes().createItem("drv_a", std::nullopt, "open.txt",
                                                StorageNodeKind::file, newWholeFile("").string());
  sql().execute("UPDATE pending_operation SET next_attempt_at = ? WHERE node_id = ?",
                {B::real(now + 40), B::text(open.id)});
  struct Case {
    double after;
    std::optional<double> expected;
  };
  for (const Case& c : {Case{now - 10, now - 5}, Case{now - 5, now + 60}, Case{now, now + 60},
                        Case{now + 60, now + 300}, Case{now + 300, std::nullopt}}) {
    SCOPED_TRACE(c.after - now);
    EXPECT_EQ(next(c.after), c.expected);
  }
  // Once closed it is due a second after its close.
  store().staging().markUploadReady(open.id);
  const std::optional<double> ready = next(now);
  ASSERT_TRUE(ready);
  EXPECT_GE(*ready, now + 1);
  EXPECT_LT(*ready, now + 40);
}

// Reads made under the replica's lock for every claim, every wait for the
// next due time and every activity row go through indexes: with thousands
// of new files queued, a scan and sort of the queue (or of the activity
// rows) each time kept creates through the mount waiting.
TEST_F(ReplicaQueue, QueueAndActivityReadsGoThroughIndexesNotScans) {
  const std::string sendable =
      "FROM pending_operation p\nLEFT JOIN upload u ON u.operation_id = p.id\n"
      "WHERE p.drive_id = ?\n  AND (u.operation_id IS NULL OR u.state <> 'open')\n"
      "  AND p.state = 'pending'\n  AND p.quota_paused = 0\n";
  struct Case {
    std::string sql;
    const char* index;
  };
  const Case cases[] = {
      {"SELECT id, created_at " + sendable +
           "  AND +next_attempt_at <= ?\n"
           "  AND (? IS NULL OR p.created_at > ? OR (p.created_at = ? AND p.id > ?))\n"
           "ORDER BY created_at, id\nLIMIT ?",
       "pending_operation_queue"},
      {"SELECT next_attempt_at\n" + sendable +
           "  AND next_attempt_at > ?\nORDER BY next_attempt_at\nLIMIT 1",
       "pending_operation_due"},
      {"SELECT id FROM pending_operation\n"
       "WHERE drive_id = ? AND state = 'in_flight' AND next_attempt_at < ?",
       "pending_operation_due"},
      {"DELETE FROM activity WHERE id IN (\n"
       "  SELECT id FROM activity ORDER BY timestamp DESC LIMIT -1 OFFSET 1000\n)",
       "activity_timestamp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    std::string plan;
    sql().forEachRow("EXPLAIN QUERY PLAN " + c.sql, {},
                     [&](const SQLiteStatement& row) { plan += row.text(3) + "\n"; });
    EXPECT_NE(plan.find(c.index), std::string::npos) << plan;
    EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
    EXPECT_EQ(plan.find("SCAN p\n"), std::string::npos) << plan;
    EXPECT_EQ(plan.find("SCAN pending_operation\n"), std::string::npos) << plan;
  }
}

// The staged files of a committed or dropped change are removed once the
// change is durable and with the replica let go: a removal is file I/O
// that every create through the mount would otherwise wait behind.
TEST_F(ReplicaQueue, CommittedStagingFilesAreRemovedAfterTheSyncWithTheReplicaFree) {
  struct Case {
    const char* name;
    bool drop;
  };
  for (const Case& c : {Case{"committed edit", false}, Case{"edit of a deleted file", true}}) {
    SCOPED_TRACE(c.name);
    StorageNode n = makeNode(std::string("fil_") + (c.drop ? "drop" : "commit"), "a.txt");
    const std::string staging = stagedEdit(n);
    store().staging().markUploadReady(n.id);
    const PendingOperation op = opFor(n.id);
    if (c.drop) store().nodes().removeNode(n.id);
    const std::uint64_t syncsBefore = sql().logSyncs();

    std::atomic<bool> reached{false};
    bool fileThere = false;
    bool synced = false;
    bool replicaFree = false;
    std::future<std::int64_t> otherThread;
    SyncPoint::instance().setCallback("ReplicaStaging::removingCommittedFiles", [&] {
      if (reached.exchange(true)) return;
      fileThere = std::filesystem::exists(staging);
      synced = sql().logSyncs() > syncsBefore;
      // Another thread reads the replica while this one removes files.
      otherThread = std::async(std::launch::async, [&] {
        return count("SELECT COUNT(*) FROM pending_operation WHERE id = ?", {B::text(op.id)});
      });
      replicaFree = otherThread.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    });
    struct Clear {
      ~Clear() { SyncPoint::instance().clearAll(); }
    } clear;
    if (c.drop) {
      EXPECT_TRUE(store().queue().dropChangeOfDeletedFile(op));
    } else {
      store().queue().commitOperation(op, served(n, n.id, 2));
    }
    ASSERT_TRUE(reached.load());
    EXPECT_TRUE(fileThere);
    EXPECT_TRUE(synced);
    EXPECT_TRUE(replicaFree);
    EXPECT_EQ(otherThread.get(), 0);  // the change was in before the removal
    EXPECT_FALSE(std::filesystem::exists(staging));
    EXPECT_EQ(count("SELECT COUNT(*) FROM staging_cleanup"), 0);
  }
}

// What the mount helper brings into a Drive is written under an incoming
// name until the copy is whole: its create is never sent before it takes
// its own name, nor the creates of what a folder under one holds. A copy
// left under one (its daemon ended during the copy) goes at the next
// mount, with what it holds and its staged files; the rest stays.
TEST_F(ReplicaQueue, ACopyUnderAnIncomingNameIsSentOnlyOnceItTakesItsOwnName) {
  const IncomingNames names = IncomingNames::fresh();
  const auto file = [&](const std::optional<std::string>& parent, const std::string& name,
                        const std::filesystem::path& staged) {
    StorageNode made =
        store().nodes().createItem("drv_a", parent, name, StorageNodeKind::file, staged.string());
    store().staging().markUploadReady(made.id);
    return made;
  };
  const auto folder = [&](const std::string& name) {
    return store().nodes().createItem("drv_a", std::nullopt, name, StorageNodeKind::folder,
                                      std::nullopt);
  };
  const StorageNode docs = folder(names.name(1));
  const StorageNode page = file(docs.id, "page.txt", newWholeFile("page"));
  const StorageNode whole = file(std::nullopt, names.name(2), newWholeFile("whole"));
  const StorageNode plain = file(std::nullopt, "plain.txt", newWholeFile("plain"));
  const std::filesystem::path leftOverStaged = newWholeFile("cut");
  const StorageNode leftOver = folder(names.name(3));
  const StorageNode leftOverPage = file(leftOver.id, "page.txt", leftOverStaged);
  const std::filesystem::path cutStaged = newWholeFile("cu");
  const StorageNode cut = file(std::nullopt, names.name(4), cutStaged);
  const auto offered = [&] {
    std::set<std::string> nodes;
    const Date later = Date::now().adding(10);
    store().queue().claimDueOperation("drv_a", later, later.adding(300), {},
                                      [&](const PendingOperation& op) {
                                        nodes.insert(op.nodeId);
                                        return varnel::ReplicaQueue::ClaimDecision::skip;
                                      });
    return nodes;
  };
  EXPECT_EQ(offered(), std::set<std::string>{plain.id});

  store().nodes().renameOrMove(docs.id, std::nullopt, "Docs");
  store().nodes().renameOrMove(whole.id, std::nullopt, "whole.txt");
  EXPECT_EQ(offered(), (std::set<std::string>{docs.id, whole.id, plain.id}));
  EXPECT_EQ(Json::parse(opFor(docs.id).payload)["name"], "Docs");

  EXPECT_EQ(store().nodes().dropIncomingCopies("drv_a"), 3u);
  EXPECT_EQ(store().nodes().dropIncomingCopies("drv_a"), 0u);
  for (const StorageNode& gone : {leftOver, leftOverPage, cut}) {
    EXPECT_FALSE(store().nodes().anyNode(gone.id)) << gone.name;
    EXPECT_FALSE(store().nodes().hasPendingOperation(gone.id)) << gone.name;
  }
  EXPECT_FALSE(std::filesystem::exists(leftOverStaged));
  EXPECT_FALSE(std::filesystem::exists(cutStaged));
  for (const StorageNode& kept : {docs, page, whole, plain}) {
    EXPECT_TRUE(store().nodes().node(kept.id)) << kept.name;
  }
}

}  // namespace
}  // namespace varnel::replica_store_queue_test
