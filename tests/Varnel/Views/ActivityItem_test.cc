/*
 * Checks ActivityItem::feed, which turns the model's source lists (events, storage problems,
 * transfers, proxy folders, trashed nodes) into the Activity tab's rows. Each test fills those
 * lists on the fixture's model, asks for the feed and compares the rows' id, symbol, category,
 * title, detail, progress, timestamp and order. Most tests are tables of cases run in a loop under
 * SCOPED_TRACE, and each case replaces the list it tests, so no case sees an earlier one's row.
 * The fixture's only Drive is d1, named Studio, which is why most detail texts end in "Studio".
 */
#include "Varnel/Views/ActivityItem.h"

#include <gtest/gtest.h>

#include <set>

#include "ViewFixture.h"

namespace varnel::view_test {
namespace {

using Category = ActivityItem::Category;

// Every test starts from a model that knows one Drive, so a row can name it and an id such as d9
// or gone counts as unknown.
class ActivityFeedTest : public ViewFixture {
 protected:
  void SetUp() override {
    ViewFixture::SetUp();
    model().setDrives({sampleDrive("d1", "Studio")});
  }
  // Times are built from the fixture clock's now, so texts like "next try in 5 minutes" do not
  // depend on when the test runs.
  Date now() { return model().clock().now(); }

  // A positive secondsAgo puts the event in the past: with 60, the timestamp is now minus 60
  // seconds.
  ActivityEvent event(ActivityKind kind, std::string name, double secondsAgo) {
    ActivityEvent e;
    e.id = "e" + std::to_string(nextId_++);
    e.kind = kind;
    e.driveId = "d1";
    e.name = std::move(name);
    e.timestamp = now().adding(-secondsAgo);
    return e;
  }
  // Gives e1, e2, … so that two events made in one test never share an id. Each TEST_F builds its
  // own fixture, so the count starts again at 1.
  int nextId_ = 1;
};

// One row per kind of activity event: its symbol, group, title and detail.
TEST_F(ActivityFeedTest, EveryEventKindHasItsRow) {
  // detail, size and count go into the event as given; an empty optional leaves that field unset.
  // eventDetail is the detail text the row must show.
  struct Case {
    ActivityKind kind;
    std::optional<std::string> detail;
    std::optional<std::int64_t> size;
    std::optional<std::int64_t> count;
    const char* symbol;
    Category category;
    std::string title;
    std::string eventDetail;
  };
  // Worked values: 2'500'000 bytes shows as "2.5 MB", so sizes are in units of 1000. A size of 0
  // shows as "Zero KB". A rename with no old name says "item", and a connect with no count says "0
  // items".
  const std::vector<Case> cases = {
      {ActivityKind::uploaded,
       {},
       2'500'000,
       {},
       "arrow.up.doc",
       Category::transfers,
       "Uploaded cut.mov",
       "2.5 MB · Studio"},
      {ActivityKind::updated,
       {},
       {},
       {},
       "arrow.up.doc",
       Category::transfers,
       "Updated cut.mov",
       "Studio"},
      {ActivityKind::folderCreated,
       {},
       {},
       {},
       "folder.badge.plus",
       Category::changes,
       "Created folder cut.mov",
       "Studio"},
      {ActivityKind::renamed,
       "old.mov",
       {},
       {},
       "pencil",
       Category::changes,
       "Renamed old.mov to cut.mov",
       "Studio"},
      {ActivityKind::renamed,
       {},
       {},
       {},
       "pencil",
       Category::changes,
       "Renamed item to cut.mov",
       "Studio"},
      {ActivityKind::moved, {}, {}, {}, "pencil", Category::changes, "Moved cut.mov", "Studio"},
      {ActivityKind::trashed,
       {},
       0,
       {},
       "trash",
       Category::changes,
       "Moved cut.mov to Trash",
       "Zero KB · Studio"},
      {ActivityKind::restored,
       {},
       {},
       {},
       "arrow.uturn.backward",
       Category::changes,
       "Restored cut.mov",
       "Studio"},
      {ActivityKind::remoteAdded,
       {},
       {},
       {},
       "arrow.down.circle",
       Category::changes,
       "cut.mov was added",
       "Studio"},
      {ActivityKind::remoteUpdated,
       {},
       {},
       {},
       "arrow.down.circle",
       Category::changes,
       "cut.mov was updated",
       "Studio"},
      {ActivityKind::remoteRenamed,
       {},
       {},
       {},
       "arrow.down.circle",
       Category::changes,
       "An item was renamed to cut.mov",
       "Studio"},
      {ActivityKind::remoteMoved,
       {},
       {},
       {},
       "arrow.down.circle",
       Category::changes,
       "cut.mov was moved",
       "Studio"},
      {ActivityKind::remoteTrashed,
       {},
       {},
       {},
       "trash",
       Category::changes,
       "cut.mov was moved to Trash",
       "Studio"},
      {ActivityKind::remoteRestored,
       {},
       {},
       {},
       "arrow.uturn.backward",
       Category::changes,
       "cut.mov was restored",
       "Studio"},
      {ActivityKind::remoteBatch,
       {},
       {},
       {},
       "arrow.down.circle",
       Category::changes,
       "0 changes synced",
       "Studio"},
      {ActivityKind::driveConnected,
       {},
       {},
       1,
       "externaldrive.badge.checkmark",
       Category::changes,
       "Connected Studio",
       "1 item"},
      {ActivityKind::driveConnected,
       {},
       {},
       {},
       "externaldrive.badge.checkmark",
       Category::changes,
       "Connected Studio",
       "0 items"},
      {ActivityKind::unsent,
       "cut.mov",
       {},
       {},
       "tray.full",
       Category::transfers,
       "Could not send changes to cut.mov",
       "Kept as cut.mov in Unsent Changes · Studio"},
  };
  // Each case sets a one-event list, so the feed must hold exactly that one row, with "activity-"
  // before the event's id and the event's own timestamp.
  for (const Case& c : cases) {
    SCOPED_TRACE(toText(c.kind) + " " + c.title);
    ActivityEvent e = event(c.kind, "cut.mov", 60);
    e.detail = c.detail;
    e.sizeBytes = c.size;
    e.count = c.count;
    model().setActivity({e});
    const std::vector<ActivityItem> feed = ActivityItem::feed(model());
    ASSERT_EQ(feed.size(), 1u);
    EXPECT_EQ(feed[0].id, "activity-" + e.id);
    EXPECT_EQ(feed[0].symbol, c.symbol);
    EXPECT_EQ(feed[0].category, c.category);
    EXPECT_EQ(feed[0].title, c.title);
    EXPECT_EQ(feed[0].detail, c.eventDetail);
    EXPECT_EQ(feed[0].timestamp, e.timestamp);
    // Only the unsent kind names a file kept in Unsent Changes.
    EXPECT_EQ(feed[0].unsentFileName.has_value(), c.kind == ActivityKind::unsent);
  }
}

// Only a storage-full or refused-write problem makes a row. Offline and temporary causes make
// none, since they need nothing from the user.
TEST_F(ActivityFeedTest, ProblemsMakeRowsOnlyWhenTheUserIsNeeded) {
  struct Case {
    StorageProblem::Cause cause;
    PendingOperationKind kind;
    std::optional<std::string> title;  // nothing: no row
  };
  // For a refused write the title follows the operation kind: trash, replaceContent and
  // createFolder each have their own wording.
  const std::vector<Case> cases = {
      {StorageProblem::Cause::storageFull, PendingOperationKind::createFile,
       "Storage full — upload paused: a.txt"},
      {StorageProblem::Cause::noWriteAccess, PendingOperationKind::trash,
       "Could not move to Trash a.txt"},
      {StorageProblem::Cause::noWriteAccess, PendingOperationKind::replaceContent,
       "Could not save a.txt"},
      {StorageProblem::Cause::noWriteAccess, PendingOperationKind::createFolder,
       "Could not create a.txt"},
      {StorageProblem::Cause::offline, PendingOperationKind::createFile, std::nullopt},
      {StorageProblem::Cause::temporary, PendingOperationKind::createFile, std::nullopt},
  };
  // Every case replaces the problem list with one problem of id op1, so its row, if any, is
  // problem-op1.
  for (const Case& c : cases) {
    StorageProblem problem;
    problem.id = "op1";
    problem.driveId = "d1";
    problem.name = "a.txt";
    problem.kind = c.kind;
    problem.cause = c.cause;
    // The next attempt is 30 seconds ahead, which gives the refused rows a timestamp to carry.
    problem.nextAttemptAt = now().adding(30);
    model().setProblems({problem});
    const std::vector<ActivityItem> feed = ActivityItem::feed(model());
    SCOPED_TRACE(c.title.value_or("no row"));
    ASSERT_EQ(feed.size(), c.title ? 1u : 0u);
    if (!c.title) continue;
    EXPECT_EQ(feed[0].id, "problem-op1");
    EXPECT_EQ(feed[0].category, Category::problems);
    EXPECT_EQ(feed[0].symbol, "exclamationmark.circle.fill");
    EXPECT_EQ(feed[0].title, *c.title);
    // A storage-full row describes the present; a refused one is dated by
    // its next attempt.
    EXPECT_EQ(feed[0].timestamp.has_value(), c.cause != StorageProblem::Cause::storageFull);
  }
}

// Signed in, Drive list loaded and d1 mounted make d1 count as on. Without this, the rows would
// read "Waiting for Studio to be turned on" as in the later test.
TEST_F(ActivityFeedTest, TransfersByState) {
  // Uploads of a Drive that is on.
  model().setHasCredentials(true);
  model().setDrivesLoaded(true);
  model().setConnectedMounts({{"d1", "Studio"}});
  // retryIn is the number of seconds from now to the operation's next try; an empty optional means
  // no retry is set. offline sets the model's offline flag.
  struct Case {
    ActiveTransfer::State state;
    bool inFlight;
    std::int64_t uploaded;
    std::int64_t total;
    std::optional<double> retryIn;
    bool offline;
    const char* symbol;
    std::string title;
    std::string detail;
    std::optional<double> progress;
  };
  // Worked values: 1000 of 4000 is "25% uploaded"; a retry 300 s ahead is "5 minutes". 999 of 1000
  // gives progress 0.999 but "99%", so the percent is not rounded up. 5000 of 4000 is held at 1.0
  // and "4 KB of 4 KB", and a total of 0 gives 0.0. Only the uploading state carries a progress.
  const std::vector<Case> cases = {
      {ActiveTransfer::State::open,
       false,
       0,
       4000,
       {},
       false,
       "doc.badge.ellipsis",
       "Waiting on a.mov",
       "4 KB · Studio",
       {}},
      {ActiveTransfer::State::staged,
       false,
       0,
       4000,
       {},
       false,
       "clock",
       "Queued a.mov",
       "4 KB · Studio",
       {}},
      {ActiveTransfer::State::staged,
       false,
       1000,
       4000,
       {},
       false,
       "clock",
       "Queued a.mov",
       "25% uploaded · 4 KB · Studio",
       {}},
      {ActiveTransfer::State::staged,
       false,
       0,
       4000,
       300,
       false,
       "arrow.clockwise",
       "Retrying a.mov",
       "next try in 5 minutes · 4 KB · Studio",
       {}},
      {ActiveTransfer::State::staged,
       false,
       0,
       4000,
       0,
       false,
       "arrow.clockwise",
       "Retrying a.mov",
       "trying again now · 4 KB · Studio",
       {}},
      // Offline: the retry time is not shown.
      {ActiveTransfer::State::staged,
       false,
       0,
       4000,
       300,
       true,
       "clock",
       "Queued a.mov",
       "4 KB · Studio",
       {}},
      {ActiveTransfer::State::uploading,
       true,
       999,
       1000,
       {},
       false,
       "arrow.up.circle",
       "Uploading a.mov",
       "99% · 999 bytes of 1 KB · Studio",
       0.999},
      {ActiveTransfer::State::uploading,
       true,
       5000,
       4000,
       {},
       false,
       "arrow.up.circle",
       "Uploading a.mov",
       "100% · 4 KB of 4 KB · Studio",
       1.0},
      {ActiveTransfer::State::uploading,
       true,
       10,
       0,
       {},
       false,
       "arrow.up.circle",
       "Uploading a.mov",
       "0% · Zero KB of Zero KB · Studio",
       0.0},
  };
  // A single transfer with id op2 replaces the list each time, so its row id is always
  // transfer-op2.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.detail);
    ActiveTransfer t;
    t.id = "op2";
    t.driveId = "d1";
    t.name = "a.mov";
    t.state = c.state;
    t.isInFlight = c.inFlight;
    t.uploadedBytes = c.uploaded;
    t.totalBytes = c.total;
    model().setTransfers({t});
    model().setIsOffline(c.offline);
    // The retry map is built anew each time. A case with no retryIn clears the previous case's
    // retry instead of keeping it.
    std::map<std::string, Date> retries;
    if (c.retryIn) retries["op2"] = now().adding(*c.retryIn);
    model().setRetryAtByOperation(retries);
    const std::vector<ActivityItem> feed = ActivityItem::feed(model());
    ASSERT_EQ(feed.size(), 1u);
    EXPECT_EQ(feed[0].id, "transfer-op2");
    EXPECT_EQ(feed[0].category, Category::transfers);
    EXPECT_EQ(feed[0].symbol, c.symbol);
    EXPECT_EQ(feed[0].title, c.title);
    EXPECT_EQ(feed[0].detail, c.detail);
    EXPECT_EQ(feed[0].progress, c.progress);
    // Transfer rows are never dated, so they sort with the undated rows.
    EXPECT_FALSE(feed[0].timestamp);
  }
}

// A next try is never in the past: due within the second a time text
// counts in, or past due, the row says the try is under way; otherwise it
// says when.
TEST_F(ActivityFeedTest, ANextTryIsNeverInThePast) {
  // The same Drive-on setup as TransfersByState, so the retry wording is the only thing that
  // varies.
  model().setHasCredentials(true);
  model().setDrivesLoaded(true);
  model().setConnectedMounts({{"d1", "Studio"}});
  ActiveTransfer t;
  t.id = "op2";
  t.driveId = "d1";
  t.name = "big200e.bin";
  t.state = ActiveTransfer::State::staged;
  t.totalBytes = 4000;
  model().setTransfers({t});
  // Worked values: 0.4 s and 0.999 s are under one second, and -30 s is past due, so all three
  // read "trying again now". 1 s reads "1 second", and 59.5 s reads "59 seconds", so the part of a
  // second is dropped.
  const struct {
    double retryIn;
    std::string detail;
  } cases[] = {
      {0.4, "trying again now · 4 KB · Studio"},        {0.999, "trying again now · 4 KB · Studio"},
      {-30, "trying again now · 4 KB · Studio"},        {1, "next try in 1 second · 4 KB · Studio"},
      {59.5, "next try in 59 seconds · 4 KB · Studio"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.retryIn);
    model().setRetryAtByOperation({{"op2", now().adding(c.retryIn)}});
    const std::vector<ActivityItem> feed = ActivityItem::feed(model());
    ASSERT_EQ(feed.size(), 1u);
    EXPECT_EQ(feed[0].title, "Retrying big200e.bin");
    EXPECT_EQ(feed[0].detail, c.detail);
  }
}

// Only a Drive's own daemon sends its changes: while the Drive is off, an
// upload waits for it, whatever its retry time or its last state said.
TEST_F(ActivityFeedTest, AnUploadOfADriveThatIsOffWaitsForIt) {
  // mounted adds d1 to the connected mounts; loaded and signedIn set the model's flags.
  // remountFailed puts d1 in both the remounting and the remount-failed sets.
  struct Case {
    const char* name;
    std::string driveId;
    bool signedIn;
    bool loaded;
    bool mounted;
    ActiveTransfer::State state;
    bool inFlight;
    std::int64_t uploaded;
    std::string title;
    std::string detail;
    // Its daemon died and a try to mount it again failed.
    bool remountFailed = false;
  };
  // While waiting, the title names the Drive and the detail starts with the file's name instead of
  // ending with the Drive's. "signed out" still waits with no list loaded. "no Drive list yet" has
  // credentials but no load, and it retries as if the Drive were on. d9 is unknown, so its title
  // says "its Drive".
  const std::vector<Case> cases = {
      {"due again, Drive off", "d1", true, true, false, ActiveTransfer::State::staged, false, 0,
       "Waiting for Studio to be turned on", "a.mov · 4 KB"},
      {"left in flight, Drive off", "d1", true, true, false, ActiveTransfer::State::uploading, true,
       1000, "Waiting for Studio to be turned on", "a.mov · 25% uploaded · 4 KB"},
      {"signed out, Drive off", "d1", false, false, false, ActiveTransfer::State::staged, false, 0,
       "Waiting for Studio to be turned on", "a.mov · 4 KB"},
      {"a Drive not in the list", "d9", true, true, false, ActiveTransfer::State::staged, false, 0,
       "Waiting for its Drive to be turned on", "a.mov · 4 KB"},
      {"left in flight, mounting the Drive again failed", "d1", true, true, false,
       ActiveTransfer::State::uploading, true, 1000, "Waiting for Studio to be mounted again",
       "a.mov · 25% uploaded · 4 KB", true},
      {"Drive on", "d1", true, true, true, ActiveTransfer::State::staged, false, 0,
       "Retrying a.mov", "trying again now · 4 KB · Studio"},
      // Before a load the model does not know what an earlier run mounted.
      {"no Drive list yet", "d1", true, false, false, ActiveTransfer::State::staged, false, 0,
       "Retrying a.mov", "trying again now · 4 KB · Studio"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model().setHasCredentials(c.signedIn);
    model().setDrivesLoaded(c.loaded);
    model().setConnectedMounts(c.mounted ? AppModel::MountMap{{"d1", "Studio"}}
                                         : AppModel::MountMap{});
    // The same set goes to both setters below, so a failed remount is also one still in progress.
    const std::set<std::string> remount =
        c.remountFailed ? std::set<std::string>{"d1"} : std::set<std::string>{};
    model().setRemountingDriveIds(remount);
    model().setRemountFailedDriveIds(remount);
    ActiveTransfer t;
    t.id = "op2";
    t.driveId = c.driveId;
    t.name = "a.mov";
    t.state = c.state;
    t.isInFlight = c.inFlight;
    t.uploadedBytes = c.uploaded;
    t.totalBytes = 4000;
    model().setTransfers({t});
    // The retry is due now, so a Drive that is on shows "trying again now" rather than a
    // countdown.
    model().setRetryAtByOperation({{"op2", now()}});
    const std::vector<ActivityItem> feed = ActivityItem::feed(model());
    ASSERT_EQ(feed.size(), 1u);
    EXPECT_EQ(feed[0].category, Category::transfers);
    EXPECT_EQ(feed[0].title, c.title);
    EXPECT_EQ(feed[0].detail, c.detail);
  }
}

// A proxy status gives one transfers row with id "proxies-<drive>/<folder>", followed by one
// problems row for each colliding name. The status for the unknown Drive "gone" has no folder id
// or path. Its row falls back to "Proxies in Drive", and since nothing is waiting, its detail
// gives only the failed count.
TEST_F(ActivityFeedTest, ProxyFoldersGiveProgressAndCollisionRows) {
  ProxyFolderStatus status;
  status.driveId = "d1";
  status.folderId = "f1";
  status.path = {"Projects", "Cuts"};
  status.waiting = 1;
  status.failed = 2;
  status.collisions = {{"a.mp4", {"a.mov", "a.mxf", "a.mkv"}}};
  ProxyFolderStatus unknownDrive;
  unknownDrive.driveId = "gone";
  unknownDrive.failed = 2;
  model().setProxyFolders({status, unknownDrive});
  const std::vector<ActivityItem> feed = ActivityItem::feed(model());
  ASSERT_EQ(feed.size(), 3u);
  EXPECT_EQ(feed[0].id, "proxies-d1/f1");
  EXPECT_EQ(feed[0].title, "Making 1 proxy in Studio/Projects/Cuts");
  EXPECT_EQ(feed[0].detail, "they appear as each is ready · 2 could not be made");
  EXPECT_EQ(feed[0].category, Category::transfers);
  EXPECT_EQ(feed[1].id, "proxy-collision-d1/f1/a.mp4");
  EXPECT_EQ(feed[1].category, Category::problems);
  EXPECT_EQ(feed[1].title, "No proxy named a.mp4 in Studio/Projects/Cuts");
  EXPECT_EQ(feed[1].detail,
            "a.mov and a.mxf and a.mkv would share that name, so neither is shown. Rename one to "
            "see both.");
  EXPECT_EQ(feed[2].id, "proxies-gone/");
  EXPECT_EQ(feed[2].title, "Proxies in Drive");
  EXPECT_EQ(feed[2].detail, "2 could not be made");
}

// The problem and the transfer have no timestamp and come first, in that order. Events follow
// newest first: newer (60 s ago), then sameA and sameB (300 s), then older (600 s). sameA and
// sameB share a time and keep the order they were given in.
TEST_F(ActivityFeedTest, UndatedRowsFirstThenNewestFirstAndStable) {
  StorageProblem full;
  full.id = "p1";
  full.driveId = "d1";
  full.name = "big.mov";
  full.cause = StorageProblem::Cause::storageFull;
  ActiveTransfer transfer;
  transfer.id = "t1";
  transfer.driveId = "d1";
  transfer.name = "a.mov";
  model().setProblems({full});
  model().setTransfers({transfer});
  ActivityEvent older = event(ActivityKind::uploaded, "old", 600);
  ActivityEvent newer = event(ActivityKind::uploaded, "new", 60);
  ActivityEvent sameA = event(ActivityKind::moved, "sameA", 300);
  ActivityEvent sameB = event(ActivityKind::moved, "sameB", 300);
  model().setActivity({older, sameA, sameB, newer});
  std::vector<std::string> ids;
  for (const ActivityItem& item : ActivityItem::feed(model())) ids.push_back(item.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"problem-p1", "transfer-t1", "activity-" + newer.id,
                                           "activity-" + sameA.id, "activity-" + sameB.id,
                                           "activity-" + older.id}));
}

// A trashed event is restorable only while its nodeId is among the trashed nodes. Two nodes share
// id n1 here, so the first one wins.
TEST_F(ActivityFeedTest, OnlyTrashEventsOfStillTrashedNodesAreRestorable) {
  StorageNode node;
  node.id = "n1";
  node.driveId = "d1";
  node.name = "cut.mov";
  node.deleted = true;
  StorageNode duplicate = node;
  duplicate.name = "second";
  model().setTrashedNodes({node, duplicate});
  ActivityEvent trashed = event(ActivityKind::trashed, "cut.mov", 10);
  trashed.nodeId = "n1";
  ActivityEvent remote = event(ActivityKind::remoteTrashed, "cut.mov", 20);
  remote.nodeId = "n1";
  ActivityEvent gone = event(ActivityKind::trashed, "other", 30);
  gone.nodeId = "n2";
  ActivityEvent moved = event(ActivityKind::moved, "cut.mov", 40);
  moved.nodeId = "n1";
  // The events are 10, 20, 30 and 40 seconds old, so the feed keeps their order: trashed, remote,
  // gone, moved.
  model().setActivity({trashed, remote, gone, moved});
  const std::vector<ActivityItem> feed = ActivityItem::feed(model());
  ASSERT_EQ(feed.size(), 4u);
  ASSERT_TRUE(feed[0].restorable);
  EXPECT_EQ(feed[0].restorable->name, "cut.mov");  // the first of a repeated id
  // A remote trash of a node that is still trashed can be restored too. gone points at n2, which
  // is not trashed, and a moved event is never restorable.
  EXPECT_TRUE(feed[1].restorable);
  EXPECT_FALSE(feed[2].restorable);
  EXPECT_FALSE(feed[3].restorable);
}

}  // namespace
}  // namespace varnel::view_test
