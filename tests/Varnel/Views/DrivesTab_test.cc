#include "Varnel/Views/DrivesTab.h"

#include <gtest/gtest.h>

#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QSlider>
#include <QTest>
#include <QToolButton>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include "Shared/Credentials/TarnWorksCredentialFile.h"
#include "Shared/Replica/ReplicaStore.h"
#include "Varnel/Views/AlertTechnicalDetails.h"
#include "Varnel/Views/ContentView.h"
#include "Varnel/Views/DriveRows.h"
#include "Varnel/Views/MenuBarContent.h"
#include "Varnel/Views/ToggleSwitch.h"
#include "Varnel/Views/ViewStyle.h"
#include "ViewFixture.h"
#include "tests/Shared/Replica/ReplicaStoreTestAccess.h"

namespace varnel::view_test {
namespace {

class DrivesTabTest : public ViewFixture {
 protected:
  // Two Drives of an account signed in, the extension present.
  void signedInWithDrives() {
    model().setHasCredentials(true);
    model().setExtensionRegistered(true);
    model().setDrives(
        {sampleDrive("d1", "Studio"), sampleDrive("d2", "Archive", DrivePermission::view)});
    model().setDrivesLoaded(true);
  }
  ToggleSwitch* mountSwitch(QWidget& tab, const std::string& driveId) {
    return find<ToggleSwitch>(tab, "mount-switch:" + driveId);
  }
  std::string textOf(QWidget& tab, const std::string& name) {
    QLabel* label = find<QLabel>(tab, name);
    return label ? label->text().toStdString() : "";
  }
  // The model's action ran: the event its placeholder logs, or the Drive
  // it claimed.
  bool actionCalled(const std::string& op, QSignalSpy& claims) {
    return logged("op=" + op) > 0 || claims.count() > 0;
  }
};

TEST_F(DrivesTabTest, SignedOutAsksToSignIn) {
  model();
  DrivesTab tab(model());
  present(tab);
  EXPECT_EQ(textOf(tab, "drives-empty"), "Sign in to see your Drives.");
  EXPECT_TRUE(find<QPushButton>(tab, "drives-refresh")->isEnabled());
  // Without the extension the approval banner asks for it, with its way to
  // check again.
  EXPECT_TRUE(has(tab, "approval-banner"));
  EXPECT_TRUE(showsText(
      tab, "Approve the File System Extension before a Drive can appear in the file manager."));
  // The status header follows the model's status.
  const AppModel::StatusKind kind = model().statusKind();
  const bool header = kind == AppModel::StatusKind::signedOut;
  if (header) {
    EXPECT_EQ(textOf(tab, "status-title"), model().statusTitle());
  }
  saveScreenshot(tab, "drives-tab-signed-out");

  // Refresh starts a Drive load, counted as an operation while it runs.
  QSignalSpy operations(&model(), &AppModel::activeOperationsChanged);
  QTest::mouseClick(find<QPushButton>(tab, "drives-refresh"), Qt::LeftButton);
  EXPECT_GT(operations.count(), 0);
  ASSERT_TRUE(pump([&] { return model().activeOperations() == 0; }));
}

TEST_F(DrivesTabTest, WhileLoadingEveryOperationButtonWaits) {
  signedInWithDrives();
  model().setActionAlert(
      StorageAlert{"Couldn't load", "", std::nullopt, StorageAlert::Action::retry});
  // The tab measures the cache when it is shown.
  std::filesystem::create_directories(dir_.path() / "container" / "blocks" / "d1");
  std::ofstream(dir_.path() / "container" / "blocks" / "d1" / "0").put('x');
  std::filesystem::resize_file(dir_.path() / "container" / "blocks" / "d1" / "0", 5'000'000);
  model().setActiveOperations(1);
  DrivesTab tab(model());
  present(tab);
  ASSERT_TRUE(pump([&] { return model().cacheBytes() == 5'000'000; }));
  settle();
  EXPECT_FALSE(find<QPushButton>(tab, "drives-refresh")->isEnabled());
  EXPECT_FALSE(find<QPushButton>(tab, "empty-cache")->isEnabled());
  EXPECT_FALSE(find<QPushButton>(tab, "alert-action")->isEnabled());
  EXPECT_EQ(textOf(tab, "cache-size"), "5 MB");
  saveScreenshot(tab, "drives-tab-loading");

  model().setActiveOperations(0);
  settle();
  EXPECT_TRUE(find<QPushButton>(tab, "drives-refresh")->isEnabled());
  EXPECT_TRUE(find<QPushButton>(tab, "empty-cache")->isEnabled());
  EXPECT_TRUE(find<QPushButton>(tab, "alert-action")->isEnabled());
  // An empty cache cannot be emptied, and says so in words.
  std::filesystem::remove_all(dir_.path() / "container" / "blocks");
  model().setCacheBytes(0);
  settle();
  EXPECT_FALSE(find<QPushButton>(tab, "empty-cache")->isEnabled());
  EXPECT_EQ(textOf(tab, "cache-size"), "Zero KB");
}

TEST_F(DrivesTabTest, DrivesListedOneMountedOneBusy) {
  signedInWithDrives();
  model().setConnectedMounts({{"d1", "Studio"}});
  model().setBusyDriveIds({"d2"});
  StorageProblem problem;
  problem.id = "op1";
  problem.driveId = "d1";
  problem.cause = StorageProblem::Cause::noWriteAccess;
  StorageProblem otherDrive = problem;
  otherDrive.id = "op2";
  otherDrive.driveId = "d2";
  ActiveTransfer upload;
  upload.id = "op3";
  upload.driveId = "d1";
  model().setProblems({problem, otherDrive, otherDrive});
  model().setTransfers({upload});
  DrivesTab tab(model());
  present(tab);

  EXPECT_EQ(textOf(tab, "detail:d1"), "~/Varnel/Studio · 1 upload in flight · 1 problem");
  EXPECT_EQ(textOf(tab, "health:d1"), "● Needs you");
  EXPECT_EQ(textOf(tab, "detail:d2"), "Read only · 2 problems");
  EXPECT_FALSE(has(tab, "health:d2"));  // health only while mounted
  EXPECT_TRUE(has<QProgressBar>(tab, "busy:d2"));
  EXPECT_FALSE(has<QProgressBar>(tab, "busy:d1"));
  ToggleSwitch* studio = mountSwitch(tab, "d1");
  ToggleSwitch* archive = mountSwitch(tab, "d2");
  ASSERT_TRUE(studio && archive);
  EXPECT_TRUE(studio->isChecked());
  EXPECT_TRUE(studio->isEnabled());
  EXPECT_EQ(studio->accessibleName().toStdString(), "Mount Studio");
  EXPECT_FALSE(archive->isChecked());
  EXPECT_FALSE(archive->isEnabled());  // busy
  saveScreenshot(tab, "drives-tab-listed");

  // Turning the mounted Drive off asks the model; the switch keeps showing
  // the model's state, not the click.
  QSignalSpy claims(&model(), &AppModel::busyDriveIdsChanged);
  QTest::mouseClick(studio, Qt::LeftButton);
  EXPECT_TRUE(mountSwitch(tab, "d1")->isChecked()) << "the switch shows the click";
  settle();
  EXPECT_TRUE(actionCalled("disconnect", claims));
  EXPECT_TRUE(mountSwitch(tab, "d1")->isChecked() || model().busyDriveIds().contains("d1"));

  // Offline without problems of its own: orange "Offline".
  model().setProblems({});
  model().setIsOffline(true);
  model().setBusyDriveIds({});
  settle();
  EXPECT_EQ(textOf(tab, "health:d1"), "● Offline");
  EXPECT_EQ(DriveRows::healthColor(model(), model().drives()[0]), ViewStyle::orange());
  EXPECT_EQ(textOf(tab, "detail:d1"), "~/Varnel/Studio · 1 upload in flight");
  // The status header shows for the statuses that need words, with the
  // model's own headline and detail.
  using K = AppModel::StatusKind;
  const K kind = model().statusKind();
  const bool header = kind == K::signedOut || kind == K::refreshFailed || kind == K::offline ||
                      kind == K::stale || kind == K::checking || kind == K::needsAttention;
  EXPECT_EQ(has(tab, "status-header"), header);
  if (header) {
    EXPECT_EQ(textOf(tab, "status-title"), model().statusTitle());
    EXPECT_EQ(textOf(tab, "status-detail"), model().statusDetail());
  }
  saveScreenshot(tab, "drives-tab-offline");

  // Turning the other one on asks the model to connect it.
  QSignalSpy more(&model(), &AppModel::busyDriveIdsChanged);
  QTest::mouseClick(mountSwitch(tab, "d2"), Qt::LeftButton);
  settle();
  EXPECT_TRUE(actionCalled("connect", more));
}

TEST_F(DrivesTabTest, WithoutTheExtensionNoSwitchWorks) {
  signedInWithDrives();
  model().setExtensionRegistered(false);
  DrivesTab tab(model());
  present(tab);
  EXPECT_TRUE(has(tab, "approval-banner"));
  EXPECT_FALSE(mountSwitch(tab, "d1")->isEnabled());
  EXPECT_FALSE(mountSwitch(tab, "d2")->isEnabled());
  const int before = extensionChecks();
  QTest::mouseClick(find<QPushButton>(tab, "approval-check-again"), Qt::LeftButton);
  EXPECT_TRUE(pump([&] { return extensionChecks() > before; })) << "Check Again ran no check";
}

TEST_F(DrivesTabTest, AnAlertWithTechnicalDetails) {
  signedInWithDrives();
  model().setRefreshAlert(StorageAlert{"Refresh alert", "", std::nullopt, std::nullopt});
  model().setActionAlert(StorageAlert{"Varnel couldn't complete that", "The service is busy.",
                                      "HTTP 503 · server(status: 503, message: \"Busy\")",
                                      StorageAlert::Action::retry});
  model().setDriveAlerts({{"d1", StorageAlert{"Something went wrong turning on Studio", "",
                                              "Mount error 1: helper failed", std::nullopt}}});
  DrivesTab tab(model());
  present(tab, 620, 640);
  // The action alert stands above the refresh alert, which waits.
  EXPECT_EQ(textOf(tab, "alert-title"), "Varnel couldn't complete that");
  EXPECT_EQ(textOf(tab, "alert-detail"), "The service is busy.");
  EXPECT_FALSE(showsText(tab, "Refresh alert"));
  QPushButton* retry = find<QPushButton>(tab, "alert-action");
  ASSERT_TRUE(retry);
  EXPECT_EQ(retry->text().toStdString(), "Try Again");
  EXPECT_TRUE(retry->isEnabled());
  // The Drive's own alert sits under its row, without a button.
  EXPECT_TRUE(has(tab, "drive-alert:d1"));
  EXPECT_TRUE(showsText(tab, "Something went wrong turning on Studio"));

  // The technical line starts collapsed and opens on a click.
  auto details = tab.findChildren<AlertTechnicalDetails*>();
  ASSERT_EQ(details.size(), 2);
  for (AlertTechnicalDetails* each : details) {
    EXPECT_FALSE(each->isExpanded());
    EXPECT_FALSE(each->textLabel()->isVisibleTo(&tab));
    QTest::mouseClick(each->disclosure(), Qt::LeftButton);
    EXPECT_TRUE(each->textLabel()->isVisibleTo(&tab));
  }
  EXPECT_TRUE(showsText(tab, "HTTP 503 · server(status: 503, message: \"Busy\")"));
  settle();
  saveScreenshot(tab, "drives-tab-alert-details");

  // Clearing the action alert shows the refresh alert.
  model().setActionAlert(std::nullopt);
  settle();
  EXPECT_EQ(textOf(tab, "alert-title"), "Refresh alert");
  EXPECT_FALSE(has(tab, "alert-action"));

  // Try Again reloads the Drives (never the failed action itself).
  model().setRefreshAlert(
      StorageAlert{"Refresh alert", "", std::nullopt, StorageAlert::Action::retry});
  settle();
  QSignalSpy operations(&model(), &AppModel::activeOperationsChanged);
  QTest::mouseClick(find<QPushButton>(tab, "alert-action"), Qt::LeftButton);
  EXPECT_GT(operations.count(), 0);
  ASSERT_TRUE(pump([&] { return model().activeOperations() == 0; }));
}

// The model's own polling passes under the main window, for a user signed
// in: the credential file a sign-in leaves, and the extension's store on
// the model's replica. Before each pass the extension pauses one more of
// Studio's uploads for quota, so every pass brings news for the status and
// for Studio's row.
class DrivesTabPollingTest : public DrivesTabTest {
 protected:
  void SetUp() override {
    DrivesTabTest::SetUp();
    const std::filesystem::path container = dir_.path() / "container";
    TarnWorksCredentialFile(container / "auth.json", std::optional<LegacyKeychainStore>())
        .save(OAuthCredentials{"access", "refresh", Date::now().adding(3600)});
    extension_ = std::make_unique<ReplicaStore>(container / "replica.sqlite");
    extension_->health().setPermission("d1", DrivePermission::edit);
  }
  void TearDown() override {
    DrivesTabTest::TearDown();
    extension_.reset();
  }

  void startPolling() {
    passes_ = std::make_unique<QSignalSpy>(&model(), &AppModel::pollingPassEnded);
    model().start(model().pollLoop());
    ASSERT_TRUE(pump([&] { return passes_->count() == 1; })) << "the first pass did not end";
    settle();
  }
  // One more paused upload, then the next pass, and what it redraws.
  void nextPass() {
    const std::string name = "cut " + std::to_string(++uploads_) + ".mov";
    const StorageNode node =
        extension_->nodes().createItem("d1", std::nullopt, name, StorageNodeKind::folder, {});
    std::string operation;
    ReplicaStoreTestAccess(*extension_)
        .forEachRow("SELECT id FROM pending_operation WHERE node_id = ?",
                    {ReplicaBinding::text(node.id)},
                    [&](const SQLiteStatement& row) { operation = row.text(0); });
    extension_->queue().pauseForQuota(operation);

    const qsizetype before = passes_->count();
    ASSERT_EQ(clock_->pendingWaits(), 1u) << "no pass is waiting";
    clock_->advance(AppModel::kPollInterval);
    ASSERT_TRUE(pump([&] { return passes_->count() == before + 1; })) << "the pass did not end";
    // The window's first load found no service, so some passes load the
    // Drives again on their own: what they draw is checked once that load
    // has ended too.
    ASSERT_TRUE(pump([&] { return model().activeOperations() == 0; })) << "a load did not end";
    settle();
    ASSERT_EQ(model().problems().size(), static_cast<std::size_t>(uploads_))
        << "the pass read nothing new";
  }

  std::unique_ptr<ReplicaStore> extension_;
  std::unique_ptr<QSignalSpy> passes_;
  int uploads_ = 0;
};

TEST_F(DrivesTabPollingTest, OpenedDetailsStayOpenAcrossPollingPasses) {
  signedInWithDrives();
  finishSetup(model());
  const StorageAlert action{"Varnel couldn't complete that", "The service is busy.",
                            "HTTP 503 · server(status: 503, message: \"Busy\")",
                            StorageAlert::Action::retry};
  const StorageAlert mount{"Something went wrong turning on Studio", "",
                           "Mount error 1: helper failed", std::nullopt};
  TabSelection selection;
  ContentView window(model(), selection);
  present(window, 620, 700);
  // The Drive load the window starts on show finds no service.
  ASSERT_TRUE(pump([&] { return model().activeOperations() == 0; }));
  ASSERT_TRUE(qobject_cast<DrivesTab*>(window.currentView()));
  model().setRefreshAlert(std::nullopt);
  model().setActionAlert(action);
  model().setDriveAlerts({{"d1", mount}});
  startPolling();

  struct Shown {
    std::string alert;
    std::string technical;
    std::function<AlertTechnicalDetails*()> details;
  };
  const std::vector<Shown> shown = {
      {"the status's alert", *action.technical,
       [&]() -> AlertTechnicalDetails* {
         QWidget* row = find(window, "alert-row");
         return row ? row->findChild<AlertTechnicalDetails*>() : nullptr;
       }},
      {"Studio's alert", *mount.technical,
       [&]() -> AlertTechnicalDetails* {
         QWidget* row = find(window, "drive-alert:d1");
         return row ? row->findChild<AlertTechnicalDetails*>() : nullptr;
       }},
  };
  auto expectOpen = [&](bool open, const std::string& when) {
    for (const Shown& each : shown) {
      SCOPED_TRACE(each.alert + ", " + when);
      AlertTechnicalDetails* details = each.details();
      ASSERT_TRUE(details);
      EXPECT_EQ(details->isExpanded(), open);
      EXPECT_EQ(details->textLabel()->isVisibleTo(&window), open);
      EXPECT_EQ(showsText(window, each.technical), open);
    }
  };
  auto click = [&] {
    for (const Shown& each : shown) {
      AlertTechnicalDetails* details = each.details();
      ASSERT_TRUE(details);
      QTest::mouseClick(details->disclosure(), Qt::LeftButton);
    }
    settle();
  };

  expectOpen(false, "as first shown");
  click();
  expectOpen(true, "opened");
  for (int pass = 1; pass <= 3; ++pass) {
    nextPass();
    expectOpen(true, "after pass " + std::to_string(pass));
  }
  saveScreenshot(window, "drives-tab-details-after-passes");

  // Closed by the user, they stay closed.
  click();
  expectOpen(false, "closed");
  nextPass();
  expectOpen(false, "closed, after a pass");

  // An alert that goes away and comes back starts closed.
  click();
  expectOpen(true, "opened again");
  model().setActionAlert(std::nullopt);
  model().setRefreshAlert(std::nullopt);
  model().setDriveAlerts({});
  settle();
  EXPECT_FALSE(has(window, "alert-row"));
  EXPECT_FALSE(has(window, "drive-alert:d1"));
  nextPass();
  model().setActionAlert(action);
  model().setDriveAlerts({{"d1", mount}});
  settle();
  expectOpen(false, "come back");
  nextPass();
  expectOpen(false, "come back, after a pass");
}

// The stall's header, in the Drives tab and in the menu-bar window, says how
// long new changes have not arrived while the stall goes on: the polling
// passes move its words on with the clock, with nothing else changing.
TEST_F(DrivesTabPollingTest, TheStallHeaderMovesOnWithTheClock) {
  AppModel::Environment e = environment();
  e.checkExtension = [] { return ExtensionRegistration{true, true, true, {}}; };
  model_ = std::make_unique<AppModel>(std::move(e));
  signedInWithDrives();
  finishSetup(model());
  model().setConnectedMounts({{"d1", "Studio"}});
  extension_->health().recordPullFailure("d1", clock_->now().adding(-13 * 60),
                                         SyncPullFailureReason::serverError, "HTTP 502");
  DrivesTab tab(model());
  present(tab, 620, 640);
  MenuBarContent menu(model(), MenuBarContent::Hooks{});
  menu.show();
  startPolling();
  model().start(model().refresh());
  ASSERT_TRUE(pump([&] { return model().syncStall().has_value(); })) << "no stall was read";
  settle();

  const struct {
    const char* view;
    QWidget* root;
    const char* label;
  } shown[] = {{"the Drives tab", &tab, "status-detail"}, {"the menu", &menu, "statusDetail"}};
  const auto expectSince = [&](const std::string& since) {
    for (const auto& each : shown) {
      SCOPED_TRACE(each.view);
      EXPECT_EQ(textOf(*each.root, each.label),
                "New changes from others have not arrived since " + since +
                    ". The server keeps reporting a problem; Varnel keeps retrying. Your edits "
                    "still upload.");
    }
  };
  expectSince("13 minutes ago");
  for (const char* since : {"14 minutes ago", "15 minutes ago"}) {
    const qsizetype before = passes_->count();
    ASSERT_EQ(clock_->pendingWaits(), 1u) << "no pass is waiting";
    clock_->advance(std::chrono::minutes(1));
    ASSERT_TRUE(pump([&] { return passes_->count() == before + 1; })) << "the pass did not end";
    settle();
    expectSince(since);
  }
}

// A stall that lasts shows its "Attempt N" Details in the status header.
// Every pass tells the next attempt; the Details stay as the user left
// them for as long as that stall lasts, and a new stall starts closed.
TEST_F(DrivesTabTest, AStallsAttemptDetailsStayOpenWhileItLasts) {
  signedInWithDrives();
  model().setConnectedMounts({{"d1", "Studio"}});
  const Date since = clock_->now().adding(-900);
  const auto stall = [](Date start, std::int64_t attempt) {
    return SyncPullStall{start, std::nullopt, attempt, SyncPullFailureReason::serverError,
                         "HTTP 502"};
  };
  model().setSyncStall(stall(since, 4));
  DrivesTab tab(model());
  present(tab, 620, 640);
  const auto details = [&]() -> AlertTechnicalDetails* {
    QWidget* header = find(tab, "status-header");
    return header ? header->findChild<AlertTechnicalDetails*>() : nullptr;
  };
  ASSERT_TRUE(details());
  EXPECT_FALSE(details()->isExpanded());
  QTest::mouseClick(details()->disclosure(), Qt::LeftButton);
  settle();
  for (std::int64_t attempt = 5; attempt <= 7; ++attempt) {
    SCOPED_TRACE(attempt);
    model().setSyncStall(stall(since, attempt));
    settle();
    ASSERT_TRUE(details());
    EXPECT_TRUE(details()->isExpanded());
    EXPECT_TRUE(showsText(tab, "Attempt " + std::to_string(attempt) + ": HTTP 502"));
  }
  // Over, then another one.
  model().setSyncStall(std::nullopt);
  settle();
  EXPECT_FALSE(has(tab, "status-header"));
  model().setSyncStall(stall(since.adding(60), 1));
  settle();
  ASSERT_TRUE(details());
  EXPECT_FALSE(details()->isExpanded());
}

// A Drive's uploads are sent by its own daemon: while the Drive is off
// they wait for it, and its row says so rather than "in flight": until it
// is turned on, or mounted again when its daemon died and a try to mount
// it again failed.
TEST_F(DrivesTabTest, UploadsOfADriveThatIsOffWaitForIt) {
  struct Case {
    const char* name;
    bool mounted;
    bool loaded;
    int uploads;
    std::string studio;
    std::string archive;
    // Studio is being mounted again after its daemon died, and a try to
    // do so failed.
    bool remounting = false;
    bool remountFailed = false;
  };
  const std::vector<Case> cases = {
      {"mounted", true, true, 1, "~/Varnel/Studio · 1 upload in flight",
       "Read only · 1 upload waiting until the Drive is turned on"},
      {"off", false, true, 1, "1 upload waiting until the Drive is turned on",
       "Read only · 1 upload waiting until the Drive is turned on"},
      {"off, several", false, true, 3, "3 uploads waiting until the Drive is turned on",
       "Read only · 3 uploads waiting until the Drive is turned on"},
      // Before a load the model does not know what an earlier run mounted.
      {"not loaded yet", false, false, 1, "1 upload in flight", "Read only · 1 upload in flight"},
      // The user never turned it off: it is being turned on again.
      {"being mounted again", false, true, 1, "1 upload in flight",
       "Read only · 1 upload waiting until the Drive is turned on", true},
      // Nothing serves it until a later try succeeds; the host makes that
      // try, not the user.
      {"mounting it again failed", false, true, 1,
       "1 upload waiting until the Drive is mounted again",
       "Read only · 1 upload waiting until the Drive is turned on", true, true},
  };
  // The tab follows each change, whichever of the model's states it is.
  signedInWithDrives();
  DrivesTab tab(model());
  present(tab);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    signedInWithDrives();
    model().setDrivesLoaded(c.loaded);
    model().setConnectedMounts(c.mounted ? AppModel::MountMap{{"d1", "Studio"}}
                                         : AppModel::MountMap{});
    model().setRemountingDriveIds(c.remounting ? std::set<std::string>{"d1"}
                                               : std::set<std::string>{});
    model().setRemountFailedDriveIds(c.remountFailed ? std::set<std::string>{"d1"}
                                                     : std::set<std::string>{});
    std::vector<ActiveTransfer> transfers;
    for (const char* driveId : {"d1", "d2"}) {
      for (int i = 0; i < c.uploads; ++i) {
        ActiveTransfer upload;
        upload.id = std::string(driveId) + "-op" + std::to_string(i);
        upload.driveId = driveId;
        transfers.push_back(upload);
      }
    }
    model().setTransfers(transfers);
    EXPECT_EQ(DriveRows::driveDetail(model(), model().drives()[0]), c.studio);
    EXPECT_EQ(DriveRows::driveDetail(model(), model().drives()[1]), c.archive);
    settle();
    EXPECT_EQ(textOf(tab, "detail:d1"), c.studio);
  }
}

// An empty list says the account has no Drives only once a load has said
// so: before, the Drives are loading, or the load failed.
TEST_F(DrivesTabTest, BeforeAListHasLoadedTheEmptyTextNeverSaysTheAccountHasNone) {
  model().setHasCredentials(true);
  model().setExtensionRegistered(true);
  DrivesTab tab(model());
  present(tab);
  EXPECT_EQ(textOf(tab, "drives-empty"), "Loading your Drives…");

  model().setRefreshAlert(
      StorageAlert{"Can't reach Varnel", "", std::nullopt, StorageAlert::Action::retry});
  settle();
  EXPECT_EQ(textOf(tab, "drives-empty"), "Your Drives could not be loaded yet.");
  EXPECT_FALSE(showsText(tab, "No Drives are authorized for this account."));

  model().setRefreshAlert(std::nullopt);
  model().setDrivesLoaded(true);
  settle();
  EXPECT_EQ(textOf(tab, "drives-empty"), "No Drives are authorized for this account.");
  // A later load that fails leaves what the last one said.
  model().setRefreshAlert(
      StorageAlert{"Can't reach Varnel", "", std::nullopt, StorageAlert::Action::retry});
  settle();
  EXPECT_EQ(textOf(tab, "drives-empty"), "No Drives are authorized for this account.");
}

TEST_F(DrivesTabTest, AFolderNoLongerAuthorizedCanBeTurnedOff) {
  model().setHasCredentials(true);
  model().setExtensionRegistered(true);
  model().setDrivesLoaded(true);
  model().setUnauthorizedMounts({"Old Drive"});
  DrivesTab tab(model());
  present(tab);
  EXPECT_EQ(textOf(tab, "drives-empty"), "No Drives are authorized for this account.");
  EXPECT_TRUE(showsText(tab, "No longer authorized · still mounted"));
  ASSERT_TRUE(button(tab, "Turn Off"));
  saveScreenshot(tab, "drives-tab-unauthorized");
  // Any operation under way, also one of another Drive, holds it back.
  model().setActiveOperations(1);
  settle();
  EXPECT_FALSE(button(tab, "Turn Off")->isEnabled());
  model().setActiveOperations(0);
  settle();
  ASSERT_TRUE(button(tab, "Turn Off")->isEnabled());
  QSignalSpy claims(&model(), &AppModel::unauthorizedMountsChanged);
  QTest::mouseClick(button(tab, "Turn Off"), Qt::LeftButton);
  settle();
  // Nothing is mounted there, so the unmount tool fails: the alert says so.
  EXPECT_TRUE(pump([&] { return claims.count() > 0 || model().actionAlert().has_value(); }))
      << "Turn Off reached no model operation";
}

TEST_F(DrivesTabTest, TheProxiesRowWhileItApplies) {
  signedInWithDrives();
  model().setConnectedMounts({{"d1", "Studio"}});
  model().setProxyFoldersEnabled(true);
  DrivesTab tab(model());
  present(tab);
  // Proxy folders on and the Drive mounted: the description and a switch
  // that can turn them on.
  EXPECT_EQ(textOf(tab, "proxies-detail:d1"),
            "Small copies of videos to edit with in Premiere or Resolve");
  ToggleSwitch* proxies = find<ToggleSwitch>(tab, "proxies-switch:d1");
  ASSERT_TRUE(proxies);
  EXPECT_TRUE(proxies->isEnabled());
  EXPECT_FALSE(proxies->isChecked());
  EXPECT_EQ(proxies->accessibleName().toStdString(), "Mount proxies of Studio");
  EXPECT_FALSE(has(tab, "proxies-switch:d2"));  // not mounted
  QSignalSpy claims(&model(), &AppModel::busyDriveIdsChanged);
  QTest::mouseClick(proxies, Qt::LeftButton);
  settle();
  EXPECT_TRUE(actionCalled("connectProxies", claims));

  // Proxy folders off: a proxies volume still mounted keeps its row and a
  // switch to turn it off; the other Drive shows none.
  model().setProxyFoldersEnabled(false);
  model().setConnectedProxyMounts({{"d1", "Studio (Proxies)"}});
  model().setBusyDriveIds({});
  settle();
  EXPECT_EQ(textOf(tab, "proxies-detail:d1"), "~/Varnel/Studio (Proxies)");
  EXPECT_TRUE(find<ToggleSwitch>(tab, "proxies-switch:d1")->isEnabled());
  EXPECT_TRUE(find<ToggleSwitch>(tab, "proxies-switch:d1")->isChecked());
  saveScreenshot(tab, "drives-tab-proxies");
}

TEST_F(DrivesTabTest, EmptyingTheCacheOnlyWhenConfirmed) {
  DrivesTab tab(model());
  present(tab);
  tab.answerEmptyCacheConfirmation(false);
  settle();
  EXPECT_EQ(logged("cache_empt"), 0u);
  // Confirmed: the cache folder is removed off the GUI thread, then logged.
  tab.answerEmptyCacheConfirmation(true);
  EXPECT_TRUE(pump([&] { return logged("cache_empt") > 0; })) << "the cache was not emptied";
}

TEST_F(DrivesTabTest, TheCacheLimitMovesInWholeGigabytes) {
  EXPECT_EQ(DrivesTab::roundedCacheLimit(12.4e9), 12e9);
  EXPECT_EQ(DrivesTab::roundedCacheLimit(12.5e9), 13e9);
  model().setCacheLimitBytes(50'000'000'000);
  DrivesTab tab(model());
  present(tab);
  // Shown anew, the slider starts from the model's limit.
  EXPECT_EQ(tab.draftCacheLimit(), 50e9);
  EXPECT_EQ(find<QLabel>(tab, "cache-limit")->text().toStdString(), "50 GB");
  tab.cacheLimitSlider()->setValue(12);
  EXPECT_EQ(tab.draftCacheLimit(), 12e9);
  EXPECT_EQ(find<QLabel>(tab, "cache-limit")->text().toStdString(), "12 GB");
  // Only the end of a drag commits the limit.
  EXPECT_EQ(logged("setCacheLimit") + logged("cache_limit_changed"), 0u);
  emit tab.cacheLimitSlider()->sliderReleased();
  EXPECT_GT(logged("setCacheLimit") + logged("cache_limit_changed"), 0u);
}

}  // namespace
}  // namespace varnel::view_test
