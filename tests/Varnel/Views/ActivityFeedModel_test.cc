// The Activity tab's merged feed as an item model: a change in one source
// list reaches it as the row changes it brings (never as a reset), Qt's
// checker follows every change, and the tab draws only the rows that
// changed.
#include "Varnel/Views/ActivityFeedModel.h"

#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QPointer>
#include <functional>
#include <map>

#include "Varnel/Views/ActivityTab.h"
#include "Varnel/Views/ModelRowList.h"
#include "ViewFixture.h"
#include "tests/Varnel/Model/ItemModelChecks.h"

namespace varnel::view_test {
namespace {

using testing_support::ModelCheckerFailures;
using testing_support::SignalLog;

// Two problems, a transfer, proxies in the making and three events, one of
// them a restorable trashed item, on two Drives. In the feed's order:
// problem-full, problem-denied, transfer-op9, proxies-d1/, activity-e1,
// activity-e2, activity-e3.
class ActivityTabFeedModelTest : public ViewFixture {
 protected:
  void SetUp() override {
    ViewFixture::SetUp();
    model().setHasCredentials(true);
    setBase();
  }
  Date ago(double seconds) { return model().clock().now().adding(-seconds); }

  ActivityEvent event(std::string id, ActivityKind kind, std::string driveId, double secondsAgo) {
    ActivityEvent e;
    e.id = std::move(id);
    e.kind = kind;
    e.driveId = std::move(driveId);
    e.name = "cut.mov";
    e.timestamp = ago(secondsAgo);
    return e;
  }
  StorageProblem problem(std::string id, StorageProblem::Cause cause) {
    StorageProblem p;
    p.id = std::move(id);
    p.driveId = "d1";
    p.name = "cut.mov";
    p.kind = PendingOperationKind::replaceContent;
    p.nextAttemptAt = ago(-120);
    p.cause = cause;
    return p;
  }
  ActiveTransfer transfer() {
    ActiveTransfer t;
    t.id = "op9";
    t.driveId = "d1";
    t.name = "render.mov";
    t.state = ActiveTransfer::State::uploading;
    t.isInFlight = true;
    t.uploadedBytes = 400'000;
    t.totalBytes = 1'000'000;
    return t;
  }
  std::vector<ActivityEvent> events() {
    ActivityEvent trashed = event("e2", ActivityKind::trashed, "d1", 3600);
    trashed.nodeId = "n1";
    return {event("e1", ActivityKind::uploaded, "d1", 60), trashed,
            event("e3", ActivityKind::folderCreated, "d2", 7200)};
  }
  std::vector<StorageNode> trash() {
    StorageNode node;
    node.id = "n1";
    node.driveId = "d1";
    node.name = "cut.mov";
    node.deleted = true;
    return {node};
  }
  ProxyFolderStatus proxies(std::int64_t waiting) {
    ProxyFolderStatus status;
    status.driveId = "d1";
    status.waiting = waiting;
    return status;
  }
  void setBase() {
    model().setDrives({sampleDrive("d1", "Studio"), sampleDrive("d2", "Archive")});
    model().setProblems({problem("full", StorageProblem::Cause::storageFull),
                         problem("denied", StorageProblem::Cause::noWriteAccess)});
    model().setTransfers({transfer()});
    model().setProxyFolders({proxies(2)});
    model().setTrashedNodes(trash());
    model().setActivity(events());
    model().setActiveOperations(0);
  }
  static std::vector<std::string> ids(const ActivityFeedModel& feed) {
    std::vector<std::string> all;
    for (const ActivityFeedRow& row : feed.rows()) all.push_back(row.id);
    return all;
  }
  const std::vector<std::string> baseIds_ = {"problem-full", "problem-denied", "transfer-op9",
                                             "proxies-d1/",  "activity-e1",    "activity-e2",
                                             "activity-e3"};
};

TEST_F(ActivityTabFeedModelTest, AChangeInOneSourceListChangesOnlyItsRows) {
  ModelCheckerFailures checkerFailures;
  ActivityFeedModel feed(model());
  QAbstractItemModelTester checker(&feed, QAbstractItemModelTester::FailureReportingMode::Warning);
  ASSERT_EQ(ids(feed), baseIds_);
  EXPECT_EQ(feed.problemRowCount(), 2);

  const struct {
    const char* what;
    std::function<void()> change;
    std::vector<std::string> expected;
  } cases[] = {
      {"the same lists again", [&] { setBase(); }, {}},
      {"one event renamed",
       [&] {
         std::vector<ActivityEvent> changed = events();
         changed[2].name = "renamed.mov";
         model().setActivity(changed);
       },
       {"change 6-6"}},
      {"a transfer's progress",
       [&] {
         ActiveTransfer moved = transfer();
         moved.uploadedBytes = 700'000;
         model().setTransfers({moved});
       },
       {"change 2-2"}},
      {"the trashed item restored", [&] { model().setTrashedNodes({}); }, {"change 5-5"}},
      {"a new event",
       [&] {
         std::vector<ActivityEvent> more = events();
         more.insert(more.begin(), event("e0", ActivityKind::uploaded, "d1", 10));
         model().setActivity(more);
       },
       {"insert 4-4"}},
      {"a problem solved",
       [&] { model().setProblems({problem("full", StorageProblem::Cause::storageFull)}); },
       {"remove 1-1"}},
      {"proxies made", [&] { model().setProxyFolders({proxies(1)}); }, {"change 3-3"}},
      {"the other Drive renamed",
       [&] {
         model().setDrives({sampleDrive("d1", "Studio"), sampleDrive("d2", "Old")});
       },
       {"change 6-6"}},
      // Try Again and Restore wait while an operation runs.
      {"an operation under way",
       [&] { model().setActiveOperations(1); },
       {"change 0-0", "change 5-5"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    setBase();
    ASSERT_EQ(ids(feed), baseIds_);
    SignalLog log(feed);
    c.change();
    EXPECT_EQ(log.take(), c.expected);
    std::vector<std::string> fresh;
    for (const ActivityItem& item : ActivityItem::feed(model())) fresh.push_back(item.id);
    EXPECT_EQ(feed.rowCount(), static_cast<int>(fresh.size()));
  }

  // The filter takes rows away and brings them back, also never as a reset.
  setBase();
  SignalLog log(feed);
  feed.setFilter(ActivityItem::Category::transfers);
  EXPECT_EQ(ids(feed), (std::vector<std::string>{"transfer-op9", "proxies-d1/", "activity-e1"}));
  feed.setFilter(std::nullopt);
  EXPECT_EQ(ids(feed), baseIds_);
  for (const std::string& entry : log.take()) EXPECT_NE(entry, "reset");
  EXPECT_TRUE(checkerFailures.reported().empty()) << checkerFailures.reported().front();
}

TEST_F(ActivityTabFeedModelTest, RowsCarryWhatTheirControlsShow) {
  ActivityFeedModel feed(model());
  const std::vector<ActivityFeedRow>& rows = feed.rows();
  ASSERT_EQ(ids(feed), baseIds_);
  EXPECT_EQ(rows[0].retryOperationId, "full");
  EXPECT_TRUE(rows[0].retryEnabled);
  EXPECT_FALSE(rows[1].retryOperationId) << "only a full storage is tried again";
  EXPECT_EQ(rows[0].timeText, "now");
  EXPECT_EQ(rows[6].timeText, "2 hours ago");
  EXPECT_TRUE(rows[5].restoreEnabled);
  EXPECT_EQ(feed.data(feed.index(2), Qt::DisplayRole).toString().toStdString(), rows[2].item.title);
  EXPECT_EQ(feed.data(feed.index(2), ActivityFeedModel::CategoryRole).toString(), "Transfers");
  EXPECT_DOUBLE_EQ(feed.data(feed.index(2), ActivityFeedModel::ProgressRole).toDouble(), 0.4);
  EXPECT_FALSE(feed.data(feed.index(4), ActivityFeedModel::ProgressRole).isValid());

  // A read-only Drive cannot take the item back.
  model().setDrives({sampleDrive("d1", "Studio", DrivePermission::view), sampleDrive("d2", "B")});
  EXPECT_FALSE(feed.rows()[5].restoreEnabled);
}

// The tab follows the feed row by row: after a change of one event every
// other row is still the widget it was, and only the changed one is new.
TEST_F(ActivityTabFeedModelTest, TheTabRedrawsOnlyTheRowsThatChanged) {
  ActivityTab tab(model());
  present(tab);
  std::map<std::string, QPointer<QWidget>> before;
  for (const std::string& id : baseIds_) {
    QWidget* row = find(tab, id);
    ASSERT_TRUE(row) << id;
    before[id] = row;
  }

  std::vector<ActivityEvent> changed = events();
  changed[2].name = "renamed.mov";
  model().setActivity(changed);
  settle();
  for (const std::string& id : baseIds_) {
    SCOPED_TRACE(id);
    QWidget* now = find(tab, id);
    ASSERT_TRUE(now);
    if (id == "activity-e3") {
      EXPECT_NE(now, before[id].data()) << "the changed row shows its old contents";
      EXPECT_TRUE(showsText(*now, "Created folder renamed.mov"));
    } else {
      EXPECT_EQ(now, before[id].data()) << "an unchanged row was drawn again";
    }
  }

  // A new event goes in at its place; the others stay.
  std::vector<ActivityEvent> more = changed;
  more.insert(more.begin(), event("e0", ActivityKind::uploaded, "d1", 10));
  model().setActivity(more);
  settle();
  ASSERT_TRUE(has(tab, "activity-e0"));
  EXPECT_EQ(find(tab, "activity-e1"), before["activity-e1"].data());
  EXPECT_EQ(tab.rows().rowWidget(4), find(tab, "activity-e0"));
  EXPECT_EQ(tab.rows().count(), 8);
}

// While the tab is shown its times move with the clock, and only a row
// whose text changed is drawn again; hidden, they wait, and showing the tab
// brings them up to date at once.
TEST_F(ActivityTabFeedModelTest, TimesFollowTheClockWhileTheTabIsShown) {
  ActivityTab tab(model());
  present(tab);
  auto timeOf = [&](const std::string& id) {
    for (const ActivityFeedRow& row : tab.feed().rows()) {
      if (row.id == id) return row.timeText;
    }
    return std::string("(no row)");
  };
  ASSERT_EQ(timeOf("activity-e1"), "1 minute ago");
  QPointer<QWidget> unchanged = find(tab, "activity-e3");

  SignalLog log(tab.feed());
  clock_->advance(std::chrono::minutes(2));
  settle();
  EXPECT_EQ(timeOf("activity-e1"), "3 minutes ago");
  EXPECT_EQ(timeOf("activity-e2"), "1 hour ago");
  // The event's row, and the problem whose next attempt came due; no other.
  EXPECT_EQ(log.take(), (std::vector<std::string>{"change 1-1", "change 4-4"}));
  ASSERT_TRUE(find(tab, "activity-e1"));
  EXPECT_TRUE(showsText(*find(tab, "activity-e1"), "3 minutes ago"));
  EXPECT_EQ(find(tab, "activity-e3"), unchanged.data()) << "a row whose time stayed was redrawn";

  // Seconds count on while it stays shown.
  clock_->advance(std::chrono::seconds(59));
  settle();
  EXPECT_EQ(timeOf("activity-e1"), "3 minutes ago");
  clock_->advance(std::chrono::seconds(1));
  settle();
  EXPECT_EQ(timeOf("activity-e1"), "4 minutes ago");

  tab.hide();
  settle();
  clock_->advance(std::chrono::minutes(10));
  settle();
  EXPECT_EQ(timeOf("activity-e1"), "4 minutes ago") << "nothing follows the clock while hidden";
  tab.show();
  settle();
  EXPECT_EQ(timeOf("activity-e1"), "14 minutes ago");
}

// While the tab is shown a retry's next try follows the clock as the times
// do: it counts down, and once its time has come the row says the try is
// under way, never a next try in the past.
TEST_F(ActivityTabFeedModelTest, ARetrysNextTryFollowsTheClock) {
  model().setDrivesLoaded(true);
  model().setConnectedMounts({{"d1", "Studio"}});
  ActiveTransfer waiting = transfer();
  waiting.state = ActiveTransfer::State::staged;
  waiting.isInFlight = false;
  model().setTransfers({waiting});
  model().setRetryAtByOperation({{"op9", ago(-3)}});
  ActivityTab tab(model());
  present(tab);
  auto detail = [&] {
    for (const ActivityFeedRow& row : tab.feed().rows()) {
      if (row.id == "transfer-op9") return row.item.detail;
    }
    return std::string("(no row)");
  };
  const struct {
    std::chrono::milliseconds advance;
    std::string detail;
  } steps[] = {
      {std::chrono::milliseconds(0), "next try in 3 seconds · 1 MB · Studio"},
      {std::chrono::seconds(1), "next try in 2 seconds · 1 MB · Studio"},
      {std::chrono::seconds(2), "trying again now · 1 MB · Studio"},
      {std::chrono::seconds(10), "trying again now · 1 MB · Studio"},
  };
  for (const auto& step : steps) {
    clock_->advance(step.advance);
    settle();
    EXPECT_EQ(detail(), step.detail);
  }
}

}  // namespace
}  // namespace varnel::view_test
