// The host's reads of a replica that the extension's own operations filled.
#include <fstream>

#include "Shared/Base/Concat.h"
#include "Shared/Records/StorageClientError.h"
#include "Shared/Replica/SQLiteError.h"
#include "tests/Varnel/Model/AppReplicaFixture.h"

namespace varnel {
namespace {

using testing_support::AppReplicaFixture;
using testing_support::makeFolder;
using testing_support::makeNode;
using Cause = StorageProblem::Cause;

class AppReplicaReadsTest : public AppReplicaFixture {};

// Creates four items on drv_a, one queued operation each: the Docs folder and three files. It then
// pauses b's operation for quota and puts Docs on retry, so every read below starts from four
// pending operations in three different states.
TEST_F(AppReplicaReadsTest, QueuedWorkTransfersAndProblems) {
  ext().health().setPermission("drv_a", DrivePermission::edit);
  StorageNode docs =
      ext().nodes().createItem("drv_a", std::nullopt, "Docs", StorageNodeKind::folder, {});
  // The staged file holds five bytes, which becomes a's transfer totalBytes of 5.
  const std::string staged = (dir_.path() / "staged.bin").string();
  std::ofstream(staged) << "12345";
  StorageNode a =
      ext().nodes().createItem("drv_a", docs.id, "a.txt", StorageNodeKind::file, staged);
  // The staging path sits under a folder that never exists, so b and c have no staged bytes. Both
  // also end in "b.bin", the name c's transfer takes once its node is deleted.
  const std::string missing = (dir_.path() / "gone" / "b.bin").string();
  StorageNode b =
      ext().nodes().createItem("drv_a", docs.id, "b.txt", StorageNodeKind::file, missing);
  StorageNode c =
      ext().nodes().createItem("drv_a", docs.id, "c.txt", StorageNodeKind::file, missing);
  // A quota pause takes b out of the active uploads (three files minus b leaves 2) and makes it a
  // storageFull problem.
  ext().queue().pauseForQuota(operationOf(b.id));
  // Three attempts with an offline error: Docs is expected back as an offline problem with
  // attemptCount 3.
  ext().queue().scheduleRetry(operationOf(docs.id), 3,
                              std::make_exception_ptr(StorageClientError::offline()));
  // The node of c is gone: its transfer is named after its staging file.
  raw().execute("DELETE FROM node WHERE id = ?", {ReplicaBinding::text(c.id)});

  StorageOperationalSnapshot snapshot = app().operationalSnapshot();
  EXPECT_EQ(snapshot.pendingOperations, 4);
  EXPECT_EQ(app().pendingOperationCountsByDrive(),
            (std::map<std::string, std::int64_t>{{"drv_a", 4}}));
  EXPECT_EQ(snapshot.activeUploads, 2);  // b is paused for quota
  EXPECT_EQ(app().activeUploadCountsByDrive(), (std::map<std::string, std::int64_t>{{"drv_a", 2}}));
  EXPECT_FALSE(snapshot.connectivityKnownOffline);
  EXPECT_FALSE(snapshot.awaitingPullAfterSignIn);
  // The snapshot is a value, so the new offline flag shows only in a fresh read.
  ext().health().markKnownOffline();
  EXPECT_TRUE(app().operationalSnapshot().connectivityKnownOffline);

  // Only a and c are active uploads. a comes first, and c is named after its staging file because
  // its node row is gone.
  std::vector<ActiveTransfer> transfers = app().activeTransfers(20);
  ASSERT_EQ(transfers.size(), 2u);
  EXPECT_EQ(transfers[0].name, "a.txt");
  EXPECT_EQ(transfers[0].totalBytes, 5);
  EXPECT_EQ(transfers[0].state, ActiveTransfer::State::open);
  EXPECT_FALSE(transfers[0].isInFlight);
  EXPECT_EQ(transfers[1].name, "b.bin");
  EXPECT_EQ(transfers[1].totalBytes, 0);
  // The limit caps the list, and a negative limit gives an empty list rather than an error.
  EXPECT_EQ(app().activeTransfers(1).size(), 1u);
  EXPECT_TRUE(app().activeTransfers(-5).empty());

  // Only the paused b and the retrying Docs count as failing; a and c have no error. b comes
  // before Docs.
  std::vector<StorageProblem> problems = app().failingOperations(20);
  ASSERT_EQ(problems.size(), 2u);
  EXPECT_EQ(problems[0].name, "b.txt");
  EXPECT_EQ(problems[0].cause, Cause::storageFull);
  EXPECT_EQ(problems[1].name, "Docs");
  EXPECT_EQ(problems[1].cause, Cause::offline);
  EXPECT_EQ(problems[1].attemptCount, 3);
  EXPECT_FALSE(problems[1].message.empty());

  // Claimed by the extension: not a problem until it is released again.
  raw().execute("UPDATE pending_operation SET state = 'in_flight' WHERE id = ?",
                {ReplicaBinding::text(operationOf(docs.id))});
  // Of the two failing operations, only b is left once Docs is claimed.
  EXPECT_EQ(app().failingOperations(20).size(), 1u);
  // The claim on Docs leaves the transfer order untouched: a is still first.
  EXPECT_TRUE(app().activeTransfers(20)[0].id == operationOf(a.id));
}

TEST_F(AppReplicaReadsTest, PausedAndNoWriteProblemsPassTheLimit) {
  ext().health().setPermission("drv_a", DrivePermission::edit);
  ext().health().setPermission("drv_b", DrivePermission::edit);
  auto failing = [&](const std::string& drive, const std::string& name,
                     const std::exception_ptr& error) {
    StorageNode n =
        ext().nodes().createItem(drive, std::nullopt, name, StorageNodeKind::folder, {});
    ext().queue().scheduleRetry(operationOf(n.id), 1, error);
    return n;
  };
  // Thirty quota-paused folders on drv_a, all expected ahead of every other problem.
  for (int i = 0; i < 30; ++i) {
    StorageNode n = ext().nodes().createItem("drv_a", std::nullopt, concat("q", std::to_string(i)),
                                             StorageNodeKind::folder, {});
    ext().queue().pauseForQuota(operationOf(n.id));
  }
  const auto forbidden = std::make_exception_ptr(StorageClientError::server(403, "no"));
  for (int i = 0; i < 3; ++i) failing("drv_b", concat("f", std::to_string(i)), forbidden);
  // A 403 counts as noWriteAccess only when the Drive's recorded permission does not allow writes.
  // drv_a has edit, so this one is temporary, like the 500 below.
  failing("drv_a", "edit403", forbidden);  // the Drive allows writes: temporary
  failing("drv_a", "t", std::make_exception_ptr(StorageClientError::server(500, "x")));
  // The permission goes away on drv_b after the failures were recorded.
  raw().execute("DELETE FROM metadata WHERE key = 'permission:drv_b'");

  // Quota-paused and no-write problems are all returned whatever the limit, and temporary ones
  // fill any room left. With a limit of 20, the 30 + 3 = 33 already exceed it and no temporary is
  // added. With 40 there is room for both, giving 35.
  std::vector<StorageProblem> problems = app().failingOperations(20);
  ASSERT_EQ(problems.size(), 33u);
  for (int i = 0; i < 30; ++i) EXPECT_EQ(problems[i].cause, Cause::storageFull) << i;
  for (int i = 30; i < 33; ++i) EXPECT_EQ(problems[i].cause, Cause::noWriteAccess) << i;
  EXPECT_EQ(app().failingOperations(40).size(), 35u);
  std::vector<StorageProblem> all = app().failingOperations(40);
  EXPECT_EQ(all[33].cause, Cause::temporary);
  EXPECT_EQ(all[34].cause, Cause::temporary);

  // A quota-paused operation whose last code is "offline" is still storageFull.
  StorageNode q =
      ext().nodes().createItem("drv_a", std::nullopt, "qo", StorageNodeKind::folder, {});
  ext().queue().scheduleRetry(operationOf(q.id), 1,
                              std::make_exception_ptr(StorageClientError::offline()));
  ext().queue().pauseForQuota(operationOf(q.id));
  bool found = false;
  // A limit of 0 still returns every quota-paused problem, so "qo" must appear in the list.
  for (const StorageProblem& p : app().failingOperations(0)) {
    if (p.name == "qo") found = p.cause == Cause::storageFull;
  }
  EXPECT_TRUE(found);
}

TEST_F(AppReplicaReadsTest, RemovedNodeAndUnknownKinds) {
  ext().health().setPermission("drv_a", DrivePermission::edit);
  StorageNode n = ext().nodes().createItem("drv_a", std::nullopt, "x", StorageNodeKind::folder, {});
  ext().queue().scheduleRetry(operationOf(n.id), 1,
                              std::make_exception_ptr(StorageClientError::offline()));
  // With the node gone, the problem keeps the operation's kind and takes the name "Removed item".
  raw().execute("DELETE FROM node WHERE id = ?", {ReplicaBinding::text(n.id)});
  std::vector<StorageProblem> problems = app().failingOperations(20);
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].name, "Removed item");
  EXPECT_EQ(problems[0].kind, PendingOperationKind::createFolder);

  // Operations of a kind the host cannot parse are left out, not reported as errors.
  raw().execute("UPDATE pending_operation SET kind = 'teleport'");
  EXPECT_TRUE(app().failingOperations(20).empty());
}

TEST_F(AppReplicaReadsTest, ActivityAndDiagnostics) {
  ext().health().setPermission("drv_a", DrivePermission::edit);
  ext().nodes().createItem("drv_a", std::nullopt, "Docs", StorageNodeKind::folder, {});
  remote({makeNode("nod_r", "r.txt")});
  ext().connection().recordDiagnostic("sync", "pulled", {{"count", "3"}, {"drive", "drv_a"}});

  std::vector<ActivityEvent> activity = app().recentActivity(60);
  ASSERT_FALSE(activity.empty());
  // Activity comes newest first, so the folder created first is at the back.
  const ActivityEvent& created = activity.back();  // the oldest
  EXPECT_EQ(created.kind, ActivityKind::folderCreated);
  EXPECT_EQ(created.name, "Docs");
  EXPECT_TRUE(created.nodeId.has_value());
  EXPECT_FALSE(created.detail.has_value());
  EXPECT_FALSE(created.sizeBytes.has_value());
  EXPECT_FALSE(created.count.has_value());
  EXPECT_GE(activity.front().timestamp, created.timestamp);

  // A newer row of a kind this build does not know is skipped after the
  // limit applied: with a limit of 1 nothing comes back.
  raw().execute(
      "INSERT INTO activity(id, timestamp, kind, drive_id, name) VALUES('x', 9e9, 'teleported', "
      "'drv_a', 'n')");
  // The 'teleported' row has the newest timestamp. A limit of 1 selects only that row, which is
  // then dropped.
  EXPECT_TRUE(app().recentActivity(1).empty());
  // With a larger limit the unknown row is still skipped, and the list matches the one read before
  // the insert.
  EXPECT_EQ(app().recentActivity(60), activity);

  raw().execute(
      "INSERT INTO diagnostic(id, timestamp, category, message, fields) VALUES('d2', 9e9, 'sync', "
      "'bad fields', '{\"a\":1}')");
  // A fields value that is not a string map still returns the row, with empty fields. Newest first
  // puts it at index 0.
  std::vector<DiagnosticEvent> diagnostics = app().recentDiagnostics(60);
  ASSERT_EQ(diagnostics.size(), 2u);
  EXPECT_EQ(diagnostics[0].message, "bad fields");
  EXPECT_TRUE(diagnostics[0].fields.empty());
  EXPECT_EQ(diagnostics[1].fields,
            (std::map<std::string, std::string>{{"count", "3"}, {"drive", "drv_a"}}));
}

TEST_F(AppReplicaReadsTest, AStepFailureIsAnErrorNeverAShorterList) {
  for (int i = 0; i < 40; ++i)
    ext().connection().recordDiagnostic("sync", concat("d", std::to_string(i)));
  // The progress handler runs on every VM step and counts the budget down. When the budget goes
  // below zero it returns nonzero, which interrupts the statement in progress.
  int progressBudget = 0;
  auto arm = [&](int budget) {
    progressBudget = budget;
    ReplicaStoreTestAccess(app()).withEachDatabase([&](sqlite3* db) {
      sqlite3_progress_handler(
          db, 1, [](void* b) -> int { return --*static_cast<int*>(b) < 0 ? 1 : 0; },
          &progressBudget);
    });
  };
  int failures = 0;
  bool completed = false;
  // Raising the budget by 7 each pass interrupts the scan at a different point every time. Each
  // pass must either return all 40 rows or throw SQLiteError, never a shorter list.
  for (int budget = 1; budget < 100000 && !completed; budget += 7) {
    arm(budget);
    try {
      std::vector<DiagnosticEvent> rows = app().recentDiagnostics(60);
      EXPECT_EQ(rows.size(), 40u) << "budget " << budget;
      completed = true;
    } catch (const SQLiteError& e) {
      ++failures;
    }
  }
  // Removes the handlers so later statements and teardown run uncounted.
  ReplicaStoreTestAccess(app()).withEachDatabase(
      [](sqlite3* db) { sqlite3_progress_handler(db, 0, nullptr, nullptr); });
  EXPECT_TRUE(completed);
  EXPECT_GT(failures, 10);  // failures came at many points of the scan
}

TEST_F(AppReplicaReadsTest, PullHealthAcrossDrives) {
  ext().health().recordPullSuccess("drv_a", Date::fromSecondsSince1970(2000));
  ext().health().recordPullSuccess("drv_b", Date::fromSecondsSince1970(1000));
  raw().execute("UPDATE metadata SET value = ' 500' WHERE key = 'lastSuccessfulPullAt:drv_b'");
  ext().connection().setMetadataValue("lastSuccessfulPullAt:drv_c", "400x");
  ext().connection().setMetadataValue("lastSuccessfulPullAt:drv_d", "3000");
  // ' 500' (leading space) and '400x' are not read as times, and drv_z has no record, so all three
  // are skipped. That leaves drv_a's 2000 and drv_d's 3000, and the earliest is 2000.
  EXPECT_EQ(app().earliestLastSuccessfulPull({"drv_b", "drv_c", "drv_a", "drv_d", "drv_z"}),
            Date::fromSecondsSince1970(2000));
  // Only malformed values remain, so there is no earliest pull.
  EXPECT_FALSE(app().earliestLastSuccessfulPull({"drv_b", "drv_c"}).has_value());

  EXPECT_FALSE(app().oldestPullStall({"drv_a"}).has_value());
  ext().health().recordPullFailure("drv_a", Date::fromSecondsSince1970(300),
                                   SyncPullFailureReason::serverError, "a");
  ext().health().recordPullFailure("drv_b", Date::fromSecondsSince1970(200),
                                   SyncPullFailureReason::authentication, "b");
  ext().health().recordPullFailure("drv_c", Date::fromSecondsSince1970(200),
                                   SyncPullFailureReason::other, "c");
  // drv_a's failure at 300 is later than the two at 200. Those tie, and the tie goes to whichever
  // Drive is listed first.
  std::optional<SyncPullStall> oldest = app().oldestPullStall({"drv_a", "drv_c", "drv_b"});
  ASSERT_TRUE(oldest);
  EXPECT_EQ(oldest->detail, "c");  // the first Drive wins a tie
}

TEST_F(AppReplicaReadsTest, PathComponents) {
  remote({makeFolder("f1", "Top"), makeFolder("f2", "Mid", "f1"), makeNode("n3", "leaf", "f2")});
  EXPECT_EQ(app().pathComponents("f1"), (std::vector<std::string>{"Top"}));
  EXPECT_EQ(app().pathComponents("n3"), (std::vector<std::string>{"Top", "Mid", "leaf"}));
  // An unknown id gives no path rather than an empty one.
  EXPECT_FALSE(app().pathComponents("nope"));

  // A chain of exactly 100 resolves; 101 does not, nor does a cycle.
  std::vector<StorageNode> chain{makeFolder("c0", "c0")};
  for (int i = 1; i <= 100; ++i) {
    chain.push_back(makeFolder(concat("c", std::to_string(i)), concat("c", std::to_string(i)),
                               concat("c", std::to_string(i - 1))));
  }
  remote(chain);
  // c99 sits under c0 through c98: 100 names in all. c100 would need 101, one past what resolves.
  EXPECT_EQ(app().pathComponents("c99")->size(), 100u);
  EXPECT_FALSE(app().pathComponents("c100"));
  // f1 now has f2 as its parent and f2 has f1, a cycle, so no path resolves through them.
  raw().execute("UPDATE node SET parent_id = 'f2' WHERE id = 'f1'");
  EXPECT_FALSE(app().pathComponents("n3"));
}

TEST_F(AppReplicaReadsTest, ProxyFolderStatusesAndNewlyReady) {
  const std::string nfdE = "E\xCC\x81t\xC3\xA9";  // "Été" with its first letter decomposed
  remote({makeFolder("fF", "F"), makeFolder("fE", nfdE), makeFolder("fC", "Clips"),
          makeFolder("fT", "Trashed"), makeNode("v1", "a.mov", "fF"), makeNode("v2", "b.mov", "fF"),
          makeNode("v3", "c.mov", "fE"), makeNode("v4", "root.mov"), makeNode("v5", "x.mov", "fC"),
          makeNode("v6", "t.mov", "fT")});
  // Proxy states are keyed by content version ids ("ver_" plus the node id), which ties each state
  // to a video node.
  ext().proxies().saveProxyStates({{"ver_v1", ProxyStatus::queued, {}},
                                   {"ver_v2", ProxyStatus::failed, "bad"},
                                   {"ver_v3", ProxyStatus::processing, {}},
                                   {"ver_v4", ProxyStatus::queued, {}},
                                   {"ver_v5", ProxyStatus::ready, {}},
                                   {"ver_v6", ProxyStatus::queued, {}}},
                                  "drv_a");
  ext().proxies().recordProxyCollisions(
      "drv_a", std::string("fC"), {{"z.mp4", {"z.mov", "z.MOV"}}, {"a.mp4", {"a.mov", "a.avi"}}});
  // The Trashed folder is deleted after its state was saved, so it is missing from the statuses.
  // That leaves four: the root, Clips, F and Été.
  StorageNode trashed = makeFolder("fT", "Trashed");
  trashed.deleted = true;
  trashed.metadataVersion = 2;
  remote({trashed});

  std::vector<ProxyFolderStatus> statuses = app().proxyFolderStatuses({"drv_a"});
  ASSERT_EQ(statuses.size(), 4u);
  // The Drive's root folder has id "drv_a/" and an empty path. Its only video, v4, is queued, so
  // waiting is 1.
  EXPECT_EQ(statuses[0].id(), "drv_a/");
  EXPECT_TRUE(statuses[0].path.empty());
  EXPECT_EQ(statuses[0].waiting, 1);
  // Clips' only proxy, v5, is ready. The folder is listed for its collisions alone.
  EXPECT_EQ(statuses[1].path, (std::vector<std::string>{"Clips"}));
  EXPECT_EQ(statuses[1].waiting + statuses[1].failed, 0);
  ASSERT_EQ(statuses[1].collisions.size(), 2u);
  // Collisions are sorted by proxy name, while each one's sources keep the order they were
  // recorded in.
  EXPECT_EQ(statuses[1].collisions[0].name, "a.mp4");
  EXPECT_EQ(statuses[1].collisions[1].sources, (std::vector<std::string>{"z.mov", "z.MOV"}));
  // "F" before "Été": compared as NFC by scalar value, not as stored bytes.
  EXPECT_EQ(statuses[2].path, (std::vector<std::string>{"F"}));
  // In F, v1 (queued) is waiting and v2 is failed.
  EXPECT_EQ(statuses[2].waiting, 1);
  EXPECT_EQ(statuses[2].failed, 1);
  EXPECT_EQ(statuses[3].folderId, "fE");
  // An empty Drive list, or one with only an unknown Drive, yields no statuses.
  EXPECT_TRUE(app().proxyFolderStatuses({}).empty());
  EXPECT_TRUE(app().proxyFolderStatuses({"drv_other"}).empty());

  // From sequence 0, only v5 is ready, giving maxSequence 1 and the single folder fC.
  AppReplicaStore::NewlyReadyProxies ready = app().foldersWithNewlyReadyProxies(0);
  EXPECT_EQ(ready.maxSequence, 1);
  ASSERT_EQ(ready.folders.size(), 1u);
  EXPECT_EQ(ready.folders[0], (AppReplicaStore::ProxyFolder{"drv_a", std::string("fC")}));
  // Passing the returned maxSequence back finds nothing new and returns the same sequence.
  AppReplicaStore::NewlyReadyProxies again = app().foldersWithNewlyReadyProxies(ready.maxSequence);
  EXPECT_TRUE(again.folders.empty());
  EXPECT_EQ(again.maxSequence, 1);
  ext().proxies().saveProxyStates({{"ver_v4", ProxyStatus::ready, {}}}, "drv_a");
  AppReplicaStore::NewlyReadyProxies root = app().foldersWithNewlyReadyProxies(1);
  ASSERT_EQ(root.folders.size(), 1u);
  // The newly ready v4 lives at the Drive root, so its folder has no folder id.
  EXPECT_FALSE(root.folders[0].second.has_value());
}

}  // namespace
}  // namespace varnel
