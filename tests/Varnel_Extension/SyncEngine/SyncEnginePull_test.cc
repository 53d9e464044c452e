// Bootstrap and change pull against the stand-in: paging, cursor rules,
// expiry, and a running loop that follows remote changes.
#include <functional>

#include "Shared/Records/StorageClientError.h"
#include "tests/Varnel_Extension/SyncEngine/SyncEngineFixture.h"
#include "tests/service/SampleOrganization.h"

namespace varnel::testing_support {
namespace {

class SyncEnginePullTest : public SyncEngineFixture {};

// Seeding 1234 nodes against snapshot pages of 500 (the limit the snapshot path carries) gives 500
// + 500 + 234, so the bootstrap needs exactly three snapshot requests; afterwards the running loop
// must follow a folder, a file, a rename, a move, a trash and a trash-then-restore made on the
// service.
TEST_F(SyncEnginePullTest, BootstrapsOverThreeSnapshotPagesThenRunningLoopFollowsRemoteChanges) {
  seedNodes(kDrive, 1234);
  SyncEngine::Options options;
  // The loop below runs on its own thread while waitFor polls in real time, so the engine is given
  // the real clock.
  options.clock = realClock();
  SyncEngine& engine = makeEngine(options);

  engine.startUp();
  EXPECT_EQ(liveNodes(), 1234);
  EXPECT_EQ(service_.requestCount(snapshotPrefix()), 3u);
  EXPECT_TRUE(store_->remote().isBootstrapped(kDrive, kOrg));
  // The bootstrap also catches up the change feed, so the stored cursor ends at the service's
  // latest cursor rather than at the snapshot's.
  EXPECT_EQ(store_->remote().changeCursor(kDrive, kOrg), tree().latestCursor(kDrive));
  auto completed = diagnostics("Drive metadata bootstrap completed");
  ASSERT_EQ(completed.size(), 1u);
  // Diagnostic fields are kept as strings, so the item count is compared as text.
  EXPECT_EQ(completed[0].fields["items"], "1234");
  // The bootstrap records the Drive's permission in metadata; the seeded Drive grants edit.
  EXPECT_EQ(metadata(metadata_keys::permission(kDrive)), "edit");

  // The jthread hands its stop token to run, so request_stop below ends the loop.
  std::jthread loop([&engine](std::stop_token stop) { engine.run(stop); });
  auto folder = tree().addFolder(kDrive, std::nullopt, "Arrived while mounted");
  auto file = tree().addFile(kDrive, folder.id, "new.txt", "ver_new", 3);
  auto renamed = tree().rename("nod_0000000002", "Renamed.txt");
  auto moved = tree().move("nod_0000000003", folder.id);
  auto trashed = tree().trash("nod_0000000004");
  // Node 5 is trashed and then restored on the service, so its net effect is a live node and it
  // adds nothing to the count.
  tree().trash("nod_0000000005");
  auto restored = tree().restore("nod_0000000005");

  // Only the file and the trash are waited for; anyNode is used for the trashed node so it can be
  // found with its deleted flag set.
  const bool arrived = waitFor([&] {
    auto n = store_->nodes().node(file.id);
    auto t = store_->nodes().anyNode(trashed.id);
    return n && t && t->deleted;
  });
  // The engine is stopped and its thread joined before any assertion, so the checks read a store
  // that the loop no longer writes.
  engine.stop();
  loop.request_stop();
  loop.join();
  ASSERT_TRUE(arrived);
  EXPECT_EQ(store_->nodes().node(folder.id)->name, "Arrived while mounted");
  EXPECT_EQ(store_->nodes().node(renamed.id)->name, "Renamed.txt");
  EXPECT_EQ(store_->nodes().node(moved.id)->parentId, folder.id);
  EXPECT_FALSE(store_->nodes().node(restored.id)->deleted);
  // 1234 seeded, plus the new folder and file, minus the trashed node 4; node 5 was restored and
  // stays counted.
  EXPECT_EQ(liveNodes(), 1234 + 2 - 1);
  // A pull that reached the service leaves the offline flag at "0".
  EXPECT_EQ(metadata(std::string(metadata_keys::kConnectivityKnownOffline)), "0");
  EXPECT_TRUE(store_->health().lastSuccessfulPull(kDrive).has_value());
}

// An expired cursor makes the pull take a snapshot and then continue from it in the same call; the
// rename made after expiry must still arrive.
TEST_F(SyncEnginePullTest, ExpiredCursorBootstrapsAgainWithinTheSamePull) {
  seedNodes(kDrive, 30);
  SyncEngine& engine = makeEngine();
  engine.startUp();
  // The cursor before expiry is kept because the caught-up diagnostic must name the cursor the
  // pull started from.
  const std::int64_t fromCursor = store_->remote().changeCursor(kDrive, kOrg);
  auto added = tree().addFile(kDrive, std::nullopt, "after expiry.txt", "ver_x", 1);
  tree().expireCursors(kDrive);
  auto later = tree().rename(added.id, "renamed after expiry.txt");
  // Requests are cleared so the snapshot count below covers this one pull only.
  service_.clearRequests();

  engine.pullChanges();
  EXPECT_EQ(store_->nodes().node(later.id)->name, "renamed after expiry.txt");
  EXPECT_TRUE(store_->remote().isBootstrapped(kDrive, kOrg));
  EXPECT_EQ(store_->remote().changeCursor(kDrive, kOrg), tree().latestCursor(kDrive));
  // 31 nodes fit in one snapshot page of 500, so one request.
  EXPECT_EQ(service_.requestCount(snapshotPrefix()), 1u);
  auto caughtUp = diagnostics("Drive metadata caught up");
  ASSERT_FALSE(caughtUp.empty());
  // back() takes the diagnostic of this pull, since startUp may have logged earlier ones.
  EXPECT_EQ(caughtUp.back().fields["fromCursor"], std::to_string(fromCursor));
}

// A Drive bootstrapped before takes a new snapshot of three pages while
// local changes wait: every node takes the service's state, whichever page
// brought it, the waiting changes stay as the user made them, and each
// difference is named once.
TEST_F(SyncEnginePullTest, ASnapshotOfSeveralPagesKeepsTheLocalChangesStillQueued) {
  seedNodes(kDrive, 1200);
  SyncEngine& engine = makeEngine();
  engine.startUp();
  // Passing the node's current parent makes renameOrMove a pure rename.
  const auto parentOf = [&](const char* id) { return store_->nodes().node(id)->parentId; };
  store_->nodes().renameOrMove("nod_0000000002", parentOf("nod_0000000002"), "renamed here");
  // Removed locally only; the service keeps it live, so the confirmed copy must stay undeleted
  // after the snapshot.
  store_->nodes().removeNode("nod_0000001100");
  const StorageNode madeHere = store_->nodes().createItem(kDrive, std::nullopt, "made here",
                                                          StorageNodeKind::folder, std::nullopt);
  // The queue size is taken before the snapshot, which must leave every waiting operation in
  // place.
  const std::int64_t operations = sql().queryInt("SELECT COUNT(*) FROM pending_operation");
  // The same node renamed on both sides: the confirmed copy takes the service's name while node()
  // keeps showing the pending local name.
  tree().rename("nod_0000000002", "renamed there");
  tree().rename("nod_0000000700", "renamed on page two");
  tree().trash("nod_0000001150");
  const auto arrived = tree().addFile(kDrive, std::nullopt, "arrived.txt", "ver_new", 3);
  tree().expireCursors(kDrive);
  // Activity is emptied so that only rows written by this pull are read below.
  sql().execute("DELETE FROM activity");
  service_.clearRequests();

  engine.pullChanges();
  EXPECT_EQ(service_.requestCount(snapshotPrefix()), 3u);
  EXPECT_EQ(store_->nodes().confirmedNode("nod_0000000002")->name, "renamed there");
  EXPECT_EQ(store_->nodes().node("nod_0000000002")->name, "renamed here");
  EXPECT_EQ(store_->nodes().node("nod_0000000700")->name, "renamed on page two");
  EXPECT_TRUE(store_->nodes().anyNode("nod_0000001100")->deleted);
  EXPECT_FALSE(store_->nodes().confirmedNode("nod_0000001100")->deleted);
  EXPECT_TRUE(store_->nodes().anyNode("nod_0000001150")->deleted);
  EXPECT_EQ(store_->nodes().node(madeHere.id)->name, "made here");
  EXPECT_EQ(store_->nodes().node(arrived.id)->name, "arrived.txt");
  EXPECT_EQ(sql().queryInt("SELECT COUNT(*) FROM pending_operation"), operations);
  // 1200, minus the local removal, minus the trash on the service, plus the local folder and the
  // service's new file.
  EXPECT_EQ(liveNodes(), 1200 - 1 - 1 + 1 + 1);
  std::vector<std::string> rows;
  sql().forEachRow("SELECT kind || '|' || node_id FROM activity ORDER BY rowid", {},
                   [&](const SQLiteStatement& row) { rows.push_back(row.text(0)); });
  // Only remote differences are recorded, once each and in page order; the local removal and the
  // local folder add no rows.
  EXPECT_EQ(rows, (std::vector<std::string>{
                      "remote_renamed|nod_0000000002", "remote_renamed|nod_0000000700",
                      "remote_trashed|nod_0000001150", "remote_added|" + arrived.id}));
}

// At the latest cursor the pull needs one change request that brings nothing, and no caught-up
// diagnostic is added.
TEST_F(SyncEnginePullTest, PullAtTheLatestCursorSendsOneRequestAndRecordsNothing) {
  seedNodes(kDrive, 5);
  SyncEngine& engine = makeEngine();
  engine.startUp();
  const auto before = diagnostics("Drive metadata caught up").size();
  service_.clearRequests();
  engine.pullChanges();
  EXPECT_EQ(service_.requestCount(changesPrefix()), 1u);
  EXPECT_EQ(diagnostics("Drive metadata caught up").size(), before);
}

// Pages that break the cursor rules or the format are refused whole.
TEST_F(SyncEnginePullTest, InconsistentOrMalformedChangePagesAreRefusedAndNothingIsApplied) {
  seedNodes(kDrive, 3);
  SyncEngine& engine = makeEngine();
  engine.startUp();
  // Every case starts from this cursor, and a refused page must leave it unchanged.
  const std::int64_t at = store_->remote().changeCursor(kDrive, kOrg);
  auto n = tree().node("nod_0000000002")->toJson();
  n["name"] = "must not arrive";
  // decodingError marks pages whose format is wrong, which throw DecodingError instead of a
  // StorageClientError.
  struct Case {
    const char* name;
    nlohmann::json page;
    bool decodingError;
  };
  // The first three cases break the cursor rules: no progress while behind the latest cursor, a
  // next cursor past the latest, and a next cursor behind the current one; the last two break the
  // format of accessChanged.
  const Case cases[] = {
      {"next equals after below latest",
       {{"items", {n}},
        {"latestCursor", at + 5},
        {"nextCursor", at},
        {"cursorExpired", false},
        {"accessChanged", false}},
       false},
      {"next beyond latest",
       {{"items", {n}},
        {"latestCursor", at + 1},
        {"nextCursor", at + 2},
        {"cursorExpired", false},
        {"accessChanged", false}},
       false},
      {"next below after",
       {{"items", {n}},
        {"latestCursor", at},
        {"nextCursor", at - 1},
        {"cursorExpired", false},
        {"accessChanged", false}},
       false},
      {"accessChanged missing",
       {{"items", {n}}, {"latestCursor", at + 1}, {"nextCursor", at + 1}, {"cursorExpired", false}},
       true},
      {"accessChanged a string",
       {{"items", {n}},
        {"latestCursor", at + 1},
        {"nextCursor", at + 1},
        {"cursorExpired", false},
        {"accessChanged", "no"}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The next single changes request is answered with status 200 and this body.
    service_.faults().failNext(1, 200, c.page.dump(), changesPrefix());
    if (c.decodingError) {
      EXPECT_THROW(engine.pullChanges(), DecodingError);
    } else {
      // The error is caught and returned so its kind can be checked, which EXPECT_THROW alone
      // cannot do.
      auto error = [&]() -> std::optional<StorageClientError> {
        try {
          engine.pullChanges();
        } catch (const StorageClientError& e) {
          return e;
        }
        return std::nullopt;
      }();
      ASSERT_TRUE(error.has_value());
      EXPECT_EQ(error->kind(), StorageClientError::Kind::invalidResponse);
    }
    // The page is refused whole: neither the cursor nor the node's name moves.
    EXPECT_EQ(store_->remote().changeCursor(kDrive, kOrg), at);
    EXPECT_NE(store_->nodes().node("nod_0000000002")->name, "must not arrive");
  }
}

TEST_F(SyncEnginePullTest, FailureOnTheThirdSnapshotPageLeavesTheDriveAsItWas) {
  seedNodes(kDrive, 1200);
  SyncEngine& engine = makeEngine();
  engine.startUp();
  tree().rename("nod_0000000002", "renamed on the service");
  store_->remote().beginBootstrap(kDrive, kOrg);  // the next catch-up bootstraps
  // The third snapshot request fails with a server 500, after two full pages have been received.
  transport_->failOn("/storage/desktop/snapshot", 3,
                     std::make_exception_ptr(StorageClientError::server(500, "boom")));

  EXPECT_THROW(engine.bootstrap(), StorageClientError);
  auto failed = diagnostics("Drive metadata bootstrap failed");
  ASSERT_EQ(failed.size(), 1u);
  // Two pages of 500 had arrived, 1000 items, when the third failed.
  EXPECT_EQ(failed[0].fields["pages"], "2");
  EXPECT_EQ(failed[0].fields["items"], "1000");
  EXPECT_FALSE(store_->remote().isBootstrapped(kDrive, kOrg));
  // Nothing from the two received pages was applied: the count stays 1200 and the service-side
  // rename is absent.
  EXPECT_EQ(liveNodes(), 1200);
  EXPECT_NE(store_->nodes().node("nod_0000000002")->name, "renamed on the service");
}

// No startUp is called; bootstrap is driven directly so the fault hits its first snapshot.
TEST_F(SyncEnginePullTest, LaterSnapshotPageWithAnotherSnapshotCursorIsRefused) {
  seedNodes(kDrive, 600);
  SyncEngine& engine = makeEngine();
  nlohmann::json page = {{"items", nlohmann::json::array()}, {"snapshotCursor", 1}};
  // 600 nodes need a second page, and the prefix ends in cursor=, so the fault lands on a later
  // page request, whose snapshot cursor then differs from the first page's.
  service_.faults().failNext(1, 200, page.dump(),
                             snapshotPrefix() + "?driveId=" + kDrive + "&limit=500&cursor=");
  try {
    engine.bootstrap();
    // Reaching this line means bootstrap returned normally, which the test treats as a failure.
    FAIL() << "no error";
  } catch (const StorageClientError& e) {
    EXPECT_EQ(e.kind(), StorageClientError::Kind::invalidResponse);
  }
  EXPECT_EQ(diagnostics("Drive metadata bootstrap failed").size(), 1u);
  EXPECT_FALSE(store_->remote().isBootstrapped(kDrive, kOrg));
}

// Identifiers that hold query and path syntax reach the service intact.
TEST_F(SyncEnginePullTest, IdentifiersWithReservedCharactersArePercentEncoded) {
  // The identifiers hold a slash, a space, a question mark, an ampersand, an equals sign and a
  // hash; sent unencoded they would split the path or query.
  const std::string org = "org/a b?c";
  const std::string drive = "drv&after=9#x";
  addDrive(org, drive);
  // The 10 given here is the storage limit checked at the end of the test.
  tree().addOrganization(org, {5, 10});
  // 510 nodes need a second snapshot page, so a request carrying a cursor also uses the encoded
  // identifiers.
  seedNodes(drive, 510);
  SyncEngine& engine = makeEngine({}, org, drive);
  engine.startUp();
  EXPECT_EQ(liveNodes(drive), 510);
  tree().addFile(drive, std::nullopt, "later.txt", "ver_l", 1);
  engine.pullChanges();
  EXPECT_EQ(liveNodes(drive), 511);
  EXPECT_EQ(store_->health().storageUsage(org)->limitBytes, 10);
}

TEST_F(SyncEnginePullTest, AccessChangedRefreshesThePermissionBeforeThePageIsApplied) {
  seedNodes(kDrive, 3);
  SyncEngine& engine = makeEngine();
  engine.startUp();
  // Lowering the permission on the service makes the next change page report accessChanged.
  tree().setPermission(kDrive, DrivePermission::view);
  auto added = tree().addFile(kDrive, std::nullopt, "x.txt", "ver_x", 1);
  engine.pullChanges();
  EXPECT_EQ(metadata(metadata_keys::permission(kDrive)), "view");
  // The page that reported the change is still applied after the permission is refreshed.
  EXPECT_TRUE(store_->nodes().node(added.id).has_value());
  EXPECT_EQ(diagnostics("Drive permission changed to view-only").size(), 1u);
}

TEST_F(SyncEnginePullTest, SampleOrganizationMountsWithItsFoldersFilesAndContent) {
  service::SampleOrganization sample = service::seedSampleOrganization(service_.model());
  SyncEngine& engine = makeEngine({}, sample.organizationId, sample.driveId);
  engine.startUp();
  // The sample organization's Drive holds seven nodes.
  EXPECT_EQ(liveNodes(sample.driveId), 7);
  EXPECT_EQ(metadata(metadata_keys::permission(sample.driveId)), "edit");
  ASSERT_TRUE(store_->health().storageUsage(sample.organizationId).has_value());
  // The sample files hold real content, together more than 3 MiB.
  EXPECT_GT(store_->health().storageUsage(sample.organizationId)->usedBytes, 3 * 1024 * 1024);
  for (const StorageNode& n :
       sql().nodes("SELECT " + std::string(ReplicaStoreTestAccess::nodeColumns()) +
                       " FROM node WHERE drive_id = ? AND kind = 'file'",
                   {ReplicaBinding::text(sample.driveId)})) {
    SCOPED_TRACE(n.name);
    // Each mirrored file's content version must exist on the service and match the size the
    // replica recorded.
    auto content = service_.model().contentVersion(*n.contentVersionId);
    ASSERT_TRUE(content.has_value());
    EXPECT_EQ(static_cast<std::int64_t>(content->size()), n.sizeBytes);
  }
}

// The stand-in's bulk seeding (varnel-service --seed-files, --seed-tree)
// arrives whole through a real bootstrap: every file, in its folder.
TEST_F(SyncEnginePullTest, BulkSeededFoldersArriveWithEveryFile) {
  service::SampleOrganization sample = service::seedSampleOrganization(service_.model());
  // 1500 files in one folder need more than one snapshot page of 500.
  service::seedBulkFolder(service_.model(), sample.driveId, "Seeded", 1500);
  // From the checks below: 50 files spread over five subfolders, ten each.
  service::seedBulkFolder(service_.model(), sample.driveId, "Tree", 50, 5);
  SyncEngine& engine = makeEngine({}, sample.organizationId, sample.driveId);
  engine.startUp();
  const auto childCount = [&](const std::string& parentName) {
    return sql().queryInt(
        "SELECT COUNT(*) FROM node c JOIN node p ON c.parent_id = p.id "
        "WHERE p.name = ? AND c.deleted = 0",
        {ReplicaBinding::text(parentName)});
  };
  EXPECT_EQ(childCount("Seeded"), 1500);
  EXPECT_EQ(childCount("Tree"), 5);
  EXPECT_EQ(childCount("folder-003"), 10);
  // 1500 bulk files plus the 50 under Tree; only names starting with file- are counted.
  EXPECT_EQ(sql().queryInt("SELECT COUNT(*) FROM node WHERE name LIKE 'file-%' AND deleted = 0"),
            1500 + 50);
}

// A service that leads a pull on (pages without end, pages of nothing but a
// node the pull has already applied, a cursor it never lets go of, a reply
// without end or nested without bound) gets a pull failure the health rules
// count, after a bounded number of requests. A node at a new version on every
// page is progress, and only the page bound ends it.
TEST_F(SyncEnginePullTest, PullsThatWouldNeverEndFailAndCountAsPullFailures) {
  seedNodes(kDrive, 3);
  // mostPagesPerPull caps the pages one pull may request.
  constexpr std::int64_t kBound = 25;
  SyncEngine::Options options;
  options.mostPagesPerPull = kBound;
  SyncEngine& engine = makeEngine(options);
  engine.startUp();
  // A snapshot page whose next cursor never changes, so following it would repeat the same
  // request.
  const nlohmann::json repeatingPage = {
      {"items", nlohmann::json::array()}, {"snapshotCursor", 1}, {"nextCursor", "the same page"}};
  struct Case {
    const char* name;
    std::function<void()> arm;
    std::string pathPrefix;
    bool bootstrap;
    // mostRequests and leastRequests bound the requests one case may make; a node already applied
    // ends the pull within five, while a fresh node on each page must reach kBound + 1.
    std::size_t mostRequests;
    std::size_t leastRequests = 1;
  } cases[] = {
      {"change cursor creeping by one", [&] { service_.faults().setChangeFeedCreeping(true); },
       changesPrefix(), false, static_cast<std::size_t>(kBound) + 1},
      {"change pages of one known node",
       [&] { service_.faults().setChangeFeedCreeping(true, service::EndlessPageItems::knownNode); },
       changesPrefix(), false, 5},
      {"snapshot pages of one known node",
       [&] { service_.faults().setSnapshotWithoutEnd(true, service::EndlessPageItems::knownNode); },
       snapshotPrefix(), true, 5},
      {"change pages of a node at a new version each",
       [&] { service_.faults().setChangeFeedCreeping(true, service::EndlessPageItems::freshNode); },
       changesPrefix(), false, static_cast<std::size_t>(kBound) + 1,
       static_cast<std::size_t>(kBound) + 1},
      {"snapshot page cursor repeated",
       [&] { service_.faults().failNext(1000, 200, repeatingPage.dump(), snapshotPrefix()); },
       snapshotPrefix(), true, 3},
      {"change page without end", [&] { service_.faults().endlessNext(1, changesPrefix()); },
       changesPrefix(), false, 1},
      {"change page nested without bound",
       [&] {
         // 100000 opening brackets followed by as many closing ones: a body nested 100000 levels
         // deep that must fail after one request.
         service_.faults().failNext(1, 200, std::string(100000, '[') + std::string(100000, ']'),
                                    changesPrefix());
       },
       changesPrefix(), false, 1},
  };
  std::int64_t failures = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Faults and request counts are reset so each case sees only its own.
    service_.faults().reset();
    service_.clearRequests();
    // Snapshot cases first mark the Drive as needing a bootstrap so the tick requests snapshots.
    if (c.bootstrap) store_->remote().beginBootstrap(kDrive, kOrg);
    c.arm();
    engine.tick();
    // No pull succeeds between cases, so the consecutive failure count rises by exactly one per
    // case.
    EXPECT_EQ(engine.consecutivePullFailures(), ++failures);
    ASSERT_TRUE(store_->health().pullHealth(kDrive).has_value());
    EXPECT_EQ(store_->health().pullHealth(kDrive)->reason, SyncPullFailureReason::invalidResponse);
    EXPECT_LE(service_.requestCount(c.pathPrefix), c.mostRequests);
    EXPECT_GE(service_.requestCount(c.pathPrefix), c.leastRequests);
  }
}

// A pull that keeps paging (a node at a new version on every page, toward a
// latest cursor it never reaches) leaves room for local work between pages:
// a folder made meanwhile reaches the service while the pull goes on, and the
// page bound still counts every page of that one pull.
TEST_F(SyncEnginePullTest, ALocalChangeGoesOutWhileTheFeedKeepsPaging) {
  seedNodes(kDrive, 3);
  constexpr std::size_t kBound = 400;
  SyncEngine::Options options;
  options.clock = realClock();
  options.idleSleep = std::chrono::milliseconds(50);
  options.mostPagesPerPull = kBound;
  SyncEngine& engine = makeEngine(options);
  engine.startUp();
  // Each change page brings a node at a new version, so the pull keeps going until the page bound.
  service_.faults().setChangeFeedCreeping(true, service::EndlessPageItems::freshNode);
  service_.clearRequests();
  RunningLoop loop(engine);
  const auto pages = [&] { return service_.requestCount(changesPrefix()); };
  // Twenty pages in, the pull is well under way when the local folder is made.
  ASSERT_TRUE(waitFor([&] { return pages() >= 20; }));

  const std::string name = "Made while paging";
  store_->nodes().createItem(kDrive, std::nullopt, name, StorageNodeKind::folder, std::nullopt);
  // The folder must reach the service while the pull still runs; the wait allows 15 seconds.
  ASSERT_TRUE(waitFor(
      [&] {
        for (const StorageNode& n : tree().nodes(kDrive)) {
          if (n.name == name && !n.deleted) return true;
        }
        return false;
      },
      std::chrono::seconds(15)))
      << "the folder never reached the service";
  const std::size_t pagesWhenSent = pages();
  // No pull failure is recorded yet, so the folder went out between pages of the running pull.
  EXPECT_FALSE(store_->health().pullHealth(kDrive).has_value())
      << "the folder went out only after the pull had failed";
  EXPECT_LT(pagesWhenSent, kBound);

  // The same pull goes on to its bound: the pages before the folder count.
  ASSERT_TRUE(waitFor([&] { return store_->health().pullHealth(kDrive).has_value(); }));
  // Paging resumed after the push, and the pages before it still count toward the bound of 400
  // plus the one request that meets it.
  EXPECT_GT(pages(), pagesWhenSent);
  EXPECT_LE(pages(), kBound + 1);
  EXPECT_EQ(store_->health().pullHealth(kDrive)->reason, SyncPullFailureReason::invalidResponse);
  // One log line means one pull ran to its bound and no second pull started.
  EXPECT_EQ(logLinesStartingWith("pull_without_end"), 1u);
}

}  // namespace
}  // namespace varnel::testing_support
