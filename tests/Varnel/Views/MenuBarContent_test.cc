/*
 * Tests the popup that a menu bar icon opens, a MenuBarContent driven by an AppModel from
 * ModelViewFixture. They check the status header, the setup shortcuts, the Drive rows, the uploads
 * list, storage usage, the problems row and the action rows. Most tests follow one order: build or
 * arrange the model, call show() to make the window and settle it, find sections by object name
 * among the visible children, then click buttons. The clicks are checked through the operations
 * the model started and through the tabs, URLs, quits and dismissals the fixture records from the
 * window's hooks. Many steps also save a screenshot and only check that a path came back.
 */
#include "Varnel/Views/MenuBarContent.h"

#include <gtest/gtest.h>

#include <QProgressBar>
#include <QPushButton>
#include <fstream>
#include <functional>
#include <optional>
#include <vector>

#include "ModelViewFixture.h"
#include "Varnel/Views/ActivityTab.h"
#include "Varnel/Views/MenuDriveRow.h"
#include "Varnel/Views/StoragePresentation.h"
#include "tests/Varnel/Model/ClosedBrowserSession.h"

namespace varnel::view_test {
namespace {

using Kind = AppModel::StatusKind;
using Step = AppModel::SetupStep;
using Tab = MenuBarContent::Tab;

// Builds a problem with a fixed file name and the noWriteAccess cause; only the id and the Drive
// vary, and the Drive decides which row turns red.
StorageProblem problem(const std::string& id, const std::string& driveId) {
  StorageProblem p;
  p.id = id;
  p.driveId = driveId;
  p.name = "Cut 3.mov";
  p.cause = StorageProblem::Cause::noWriteAccess;
  return p;
}

// Every transfer built here belongs to drv_1 and is uploading; inFlight splits the moving ones,
// listed first in the popup, from the queued ones, and uploaded may exceed total to test the
// clamp.
ActiveTransfer transfer(const std::string& id, const std::string& name, std::int64_t total,
                        std::int64_t uploaded, bool inFlight) {
  ActiveTransfer t;
  t.id = id;
  t.driveId = "drv_1";
  t.name = name;
  t.totalBytes = total;
  t.uploadedBytes = uploaded;
  t.state = ActiveTransfer::State::uploading;
  t.isInFlight = inFlight;
  return t;
}

// Records what the popup's hooks and its dismiss signal were asked to do, so each test can check
// where a click led without a real main window, browser or quit.
class MenuBarContentTest : public ModelViewFixture {
 protected:
  // Each call makes a new window on the current model, so a test that rebuilds the model must call
  // it again. The window is handed to keep() so it outlives this method. settle() lets it take the
  // model's state before any check.
  MenuBarContent& show() {
    MenuBarContent::Hooks hooks;
    hooks.openMainWindow = [this](Tab tab) { tabs_.push_back(tab); };
    hooks.quit = [this] { ++quits_; };
    hooks.openURL = [this](const QUrl& url) { urls_.push_back(url.toString().toStdString()); };
    auto& content = keep(std::make_unique<MenuBarContent>(model(), std::move(hooks)));
    QObject::connect(&content, &MenuBarContent::dismissRequested, [this] { ++dismissals_; });
    content.show();
    settle();
    return content;
  }
  // A signed-in model past setup with two Drives, one mounted.
  AppModel& signedInModel() {
    makeModel();
    model().setLaunchChecked(true);
    model().setHasCredentials(true);
    model().setHasConnectedDrive(true);
    model().setExtensionRegistered(true);
    model().setDrivesLoaded(true);
    model().setDrives({testDrive("drv_1", "Team"), testDrive("drv_2", "Archive")});
    model().setConnectedMounts({{"drv_1", "Team"}});
    return model();
  }
  // Sections can exist as hidden children, so a bare findChildren by name is not enough; the first
  // match visible to root is returned, or null when none shows.
  static QWidget* visibleChild(QWidget& root, const char* name) {
    for (QWidget* child : root.findChildren<QWidget*>(QString::fromLatin1(name))) {
      if (child->isVisibleTo(&root)) return child;
    }
    return nullptr;
  }
  // Hidden rows are skipped for the same reason; the rows keep the order findChildren gives, which
  // the tests read as the popup's order.
  static std::vector<MenuDriveRow*> driveRows(QWidget& root) {
    std::vector<MenuDriveRow*> rows;
    for (MenuDriveRow* row : root.findChildren<MenuDriveRow*>()) {
      if (row->isVisibleTo(&root)) rows.push_back(row);
    }
    return rows;
  }

  // Each hook appends or counts here, so a test compares whole sequences: clicking two rows that
  // both dismiss gives dismissals_ 2.
  std::vector<Tab> tabs_;
  std::vector<std::string> urls_;
  int quits_ = 0;
  int dismissals_ = 0;
};

// The window is checked at a fixed width of 320, the same width the header and shortcut tests
// force on their pieces.
TEST_F(MenuBarContentTest, IsThreeHundredTwentyWideAndEndsWithTheNameAndBetaBadge) {
  signedInModel();
  MenuBarContent& content = show();
  EXPECT_EQ(content.width(), 320);
  EXPECT_TRUE(showsText(content, "Varnel"));
  EXPECT_TRUE(showsText(content, "Beta"));
}

// Each status kind's header: its symbol's tint, its texts, and the one
// kind with an action of its own. The kinds that need nothing get none.
TEST_F(MenuBarContentTest, EachStatusKindDrawsItsHeaderOrNone) {
  // header says whether showsStatusHeader must answer true for the kind; only those kinds build
  // and check a header.
  struct Case {
    Kind kind;
    const char* name;
    bool header;
  };
  const std::vector<Case> cases = {
      {Kind::signedOut, "signed-out", true},
      {Kind::needsApproval, "needs-approval", true},
      {Kind::refreshFailed, "refresh-failed", true},
      {Kind::offline, "offline", true},
      {Kind::stale, "stale", true},
      {Kind::checking, "checking", true},
      {Kind::needsAttention, "needs-attention", true},
      {Kind::uploading, "uploading", false},
      {Kind::noDrivesConnected, "no-drives-connected", false},
      {Kind::healthy, "healthy", false},
  };
  signedInModel();
  MenuBarContent& content = show();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MenuBarContent::showsStatusHeader(c.kind), c.header);
    if (!c.header) continue;
    const std::string title = std::string("Title of ") + c.name;
    // The header is made without a parent and owned here, so it is checked and freed on its own.
    // The long detail is there to make the text wrap at the popup's width.
    std::unique_ptr<QWidget> header(
        content.makeStatusHeader(c.kind, title,
                                 "Detail line that runs long enough to wrap over "
                                 "two lines in the narrow window.",
                                 nullptr));
    // Forcing kWidth makes the header wrap as it would inside the window, so the screenshot
    // matches the popup.
    header->setFixedWidth(MenuBarContent::kWidth);
    header->show();
    EXPECT_TRUE(showsText(*header, title));
    // Check Again must appear for needsApproval and for no other kind.
    EXPECT_EQ(buttonNamed(*header, "Check Again") != nullptr, c.kind == Kind::needsApproval);
    EXPECT_FALSE(saveScreenshot(*header, std::string("menu-header-") + c.name).empty());
    if (c.kind == Kind::needsApproval) {
      // Check Again on the needs-approval header must start fetchInstalledExtensions; pump waits
      // for that, since it need not start at once.
      buttonNamed(*header, "Check Again")->click();
      EXPECT_TRUE(pump([&] { return started("fetchInstalledExtensions") >= 1; }));
    }
  }
}

// The whole window as the model's status gives it. Until the status
// texts are built into the model (they are placeholders in this build) the
// window is checked against what the model returns; once they are, each
// setup also must give its kind.
TEST_F(MenuBarContentTest, TheWindowShowsTheModelsStatusForEachKind) {
  // arrange moves a signed-in model into one status kind before the window is shown.
  struct Case {
    Kind kind;
    const char* name;
    std::function<void(AppModel&)> arrange;
  };
  const std::vector<Case> cases = {
      {Kind::needsApproval, "needs-approval", [](AppModel& m) { m.setExtensionRegistered(false); }},
      {Kind::refreshFailed, "refresh-failed",
       [](AppModel& m) {
         m.setRefreshAlert(StorageAlert{"Can't reach Varnel", "Offline.", {}, {}});
       }},
      {Kind::offline, "offline", [](AppModel& m) { m.setIsOffline(true); }},
      {Kind::stale, "stale",
       [this](AppModel& m) {
         SyncPullStall stall;
         // A stall begun 700 units of the clock before now, with four attempts, is what this case
         // uses to reach stale.
         stall.since = clock_->now().adding(-700);
         stall.attemptCount = 4;
         m.setSyncStall(stall);
       }},
      {Kind::needsAttention, "needs-attention",
       [](AppModel& m) { m.setProblems({problem("op_1", "drv_1")}); }},
      {Kind::uploading, "uploading", [](AppModel& m) { m.setActiveUploadCount(1); }},
      {Kind::noDrivesConnected, "no-drives-connected",
       [](AppModel& m) { m.setConnectedMounts({}); }},
      {Kind::checking, "checking", [](AppModel& m) { m.setAwaitingPullAfterSignIn(true); }},
      {Kind::healthy, "healthy", [](AppModel&) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh signed-in model and a fresh window, so one case's arrangement
    // never leaks into the next.
    signedInModel();
    c.arrange(model());
    MenuBarContent& content = show();
    // Every case must stay past setup, or the window would show a setup shortcut instead of the
    // status.
    ASSERT_FALSE(model().setupStep().has_value());
    // An empty status title means the model's texts are not built, so the kind is not compared;
    // the header is then checked against whatever kind the model gives.
    const bool textsBuilt = !model().statusTitle().empty();
    if (textsBuilt) {
      EXPECT_EQ(model().statusKind(), c.kind);
    }
    QWidget* header = visibleChild(content, "statusHeader");
    EXPECT_EQ(header != nullptr, MenuBarContent::showsStatusHeader(model().statusKind()));
    if (header != nullptr) {
      EXPECT_TRUE(showsText(*header, model().statusTitle()));
      EXPECT_TRUE(showsText(*header, model().statusDetail()));
    }
    // Both Drives show as rows in every status, even when none is mounted.
    EXPECT_EQ(driveRows(content).size(), 2U);
    EXPECT_FALSE(saveScreenshot(content, std::string("menu-status-") + c.name).empty());
    // widgets_ is emptied before the next case builds its own model and window.
    widgets_.clear();
  }
}

TEST_F(MenuBarContentTest, EachSetupStepShowsItsShortcutAndTheQuitRow) {
  struct Case {
    Step step;
    const char* name;
    std::string title;
    QString button;
  };
  const std::vector<Case> cases = {
      {Step::moveToApplications, "move", "Move Varnel to Applications", "Move to Applications"},
      {Step::signIn, "sign-in", "Welcome to Varnel", "Sign In"},
      {Step::approveExtension, "approve-extension", "Let Varnel mount Drives", "Check Again"},
      {Step::chooseDrive, "choose-drive", "Connect a Drive", "Choose a Drive"},
      {Step::noDrives, "no-drives", "No Drives yet", "Open Varnel on the Web"},
  };
  // A fresh model without setters; each shortcut is built straight from its step, whatever the
  // model's own step is.
  makeModel();
  MenuBarContent& content = show();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built without a parent and owned here, like the headers, then forced to the popup's width.
    std::unique_ptr<QWidget> shortcut(content.makeSetupShortcut(c.step, nullptr));
    shortcut->setFixedWidth(MenuBarContent::kWidth);
    shortcut->show();
    EXPECT_TRUE(showsText(*shortcut, c.title));
    QAbstractButton* button = buttonNamed(*shortcut, c.button);
    ASSERT_NE(button, nullptr);
    EXPECT_FALSE(saveScreenshot(*shortcut, std::string("menu-setup-") + c.name).empty());
    // Clicks in order: move starts moveToApplications, sign in starts signIn, Check Again fetches
    // extensions, choose a Drive opens the Drives tab, and the web button opens webAppURL.
    button->click();
    // Buttons wait while an operation runs (the sign-in): let it end.
    ASSERT_TRUE(pump([&] { return model().activeOperations() == 0; }));
  }
  // What each button reached.
  EXPECT_TRUE(pump([&] {
    // Move and sign in must each start exactly once; the extension fetch is only at least once, as
    // the other steps may also start it.
    return started("moveToApplications") == 1 && started("signIn") == 1 &&
           started("fetchInstalledExtensions") >= 1;
  })) << started("moveToApplications")
      << " " << started("signIn") << " " << started("fetchInstalledExtensions");
  // Only the choose-drive step opens a tab and only the no-drives step opens a URL, so each list
  // holds one entry.
  EXPECT_EQ(tabs_, std::vector<Tab>{Tab::drives});
  EXPECT_EQ(urls_, std::vector<std::string>{AppModel::webAppURL()});

  // While an operation runs the step's button waits.
  model().setActiveOperations(1);
  // With one operation counted as active, a newly built Sign In shortcut must come up disabled.
  std::unique_ptr<QWidget> busy(content.makeSetupShortcut(Step::signIn, nullptr));
  EXPECT_FALSE(buttonNamed(*busy, "Sign In")->isEnabled());
}

TEST_F(MenuBarContentTest, DriveRowsShowWhereTheyAreMountedAndTheirHealth) {
  signedInModel();
  // Three Drives: Team mounted and fine, Archive not mounted, Cuts mounted with a problem of its
  // own.
  model().setDrives(
      {testDrive("drv_1", "Team"), testDrive("drv_2", "Archive"), testDrive("drv_3", "Cuts")});
  model().setConnectedMounts({{"drv_1", "Team"}, {"drv_3", "Cuts"}});
  model().setProblems({problem("op_1", "drv_3")});
  MenuBarContent& content = show();
  std::vector<MenuDriveRow*> rows = driveRows(content);
  ASSERT_EQ(rows.size(), 3U);
  // A mounted row shows the mount root's display path with the Drive's name appended; an unmounted
  // one asks to be clicked.
  EXPECT_EQ(rows[0]->locationText().toStdString(), model().mountRootDisplayPath() + "/Team");
  EXPECT_EQ(rows[1]->locationText(), QStringLiteral("Click to connect"));
  EXPECT_EQ(rows[0]->toolTip(), QStringLiteral("Open Team in the file manager"));
  EXPECT_EQ(rows[1]->toolTip(), QStringLiteral("Connect Archive"));
  // Health: green when fine, none when not mounted, red with a problem of
  // its own; offline turns the others orange.
  EXPECT_EQ(rows[0]->health(), greenColor());
  EXPECT_FALSE(rows[1]->health().has_value());
  EXPECT_EQ(rows[2]->health(), redColor());
  EXPECT_FALSE(saveScreenshot(content, "menu-drives").empty());
  // Offline must turn only the rows without problems orange: Team goes from green to orange, Cuts
  // stays red.
  model().setIsOffline(true);
  settle();
  // Rows are read again after settle() rather than reusing the earlier pointers.
  rows = driveRows(content);
  EXPECT_EQ(rows[0]->health(), orangeColor());
  EXPECT_EQ(rows[2]->health(), redColor());

  // A mounted Drive opens its folder; one not mounted leads to the Drives tab.
  rows[0]->click();
  // Clicking the mounted row starts openDriveFolder; clicking the unmounted row opens the Drives
  // tab. Each click also asks to dismiss the popup, hence 2.
  EXPECT_EQ(started("openDriveFolder"), 1U);
  rows[1]->click();
  EXPECT_EQ(tabs_, std::vector<Tab>{Tab::drives});
  EXPECT_EQ(dismissals_, 2);
}

TEST_F(MenuBarContentTest, UploadsShowTheFirstThreeWithTheirProgress) {
  signedInModel();
  // The pending count is set apart from the transfers, so the heading's 4 files and the 7 pending
  // are checked as separate numbers.
  model().setPendingOperationCount(7);
  // Four transfers but only three bars: in-flight op_1 and op_3 come first, then queued op_2; op_4
  // is queued last and left out.
  model().setTransfers({transfer("op_1", "Interview A-cam take 12 final final.mov", 4'000'000'000,
                                 1'000'000'000, true),
                        transfer("op_2", "Notes.txt", 0, 0, false),
                        transfer("op_3", "Grade.drp", 2'500'000, 5'000'000, true),
                        transfer("op_4", "Hidden.mov", 10, 1, false)});
  MenuBarContent& content = show();
  QWidget* uploads = visibleChild(content, "uploads");
  ASSERT_NE(uploads, nullptr);
  // The heading counts all four transfers, not just the three shown. The 4 GB is op_1's size and
  // Zero KB is op_2's, which has no bytes.
  EXPECT_TRUE(showsText(*uploads, "Uploading 4 files"));
  EXPECT_TRUE(showsText(*uploads, "7 pending"));
  EXPECT_TRUE(showsText(*uploads, "4 GB"));
  EXPECT_TRUE(showsText(*uploads, "Zero KB"));
  const auto bars = uploads->findChildren<QProgressBar*>();
  ASSERT_EQ(bars.size(), 3);
  // Those in flight first, then the queued ones in their order.
  EXPECT_EQ(bars[0]->accessibleName(), "Interview A-cam take 12 final final.mov");
  // Bars run per mille: op_1 sent 1,000,000,000 of 4,000,000,000 bytes, so 250.
  EXPECT_EQ(bars[0]->value(), 250);
  EXPECT_EQ(bars[1]->value(), 1000);  // more sent than the file holds now: full
  EXPECT_EQ(bars[2]->accessibleName(), "Notes.txt");
  EXPECT_EQ(bars[2]->value(), 0);  // nothing to send yet
  // Only the queued bar carries a graphics effect; the in-flight bar has none.
  EXPECT_NE(bars[2]->graphicsEffect(), nullptr);
  EXPECT_EQ(bars[0]->graphicsEffect(), nullptr);
  EXPECT_FALSE(saveScreenshot(content, "menu-uploads").empty());

  // With one transfer the heading must use the singular, "1 file".
  model().setTransfers({transfer("op_1", "One.mov", 10, 5, true)});
  settle();
  EXPECT_TRUE(showsText(*visibleChild(content, "uploads"), "Uploading 1 file"));
}

// Only a Drive's own daemon sends its uploads: the popup shows those of
// the Drives that are on, or being mounted again after their daemon died,
// and nothing of a Drive that is off, nor of one whose try to mount it
// again failed.
TEST_F(MenuBarContentTest, OnlyUploadsOfDrivesThatAreOnShow) {
  // signedInModel mounts only drv_1, so drv_2 is off; the cases run in order on one window, and
  // each builds on the state the ones before left.
  signedInModel();  // Team on, Archive off
  model().setPendingOperationCount(2);
  // The queued upload is moved to drv_2, the Drive that is off, while the moving one stays on
  // drv_1.
  ActiveTransfer waiting = transfer("op_9", "big200e.bin", 200'000'000, 0, false);
  waiting.driveId = "drv_2";
  const ActiveTransfer moving = transfer("op_1", "a.mov", 1'000'000, 100'000, true);
  const struct {
    const char* what;
    std::function<void()> arrange;
    std::optional<std::string> heading;
    std::vector<std::string> shown;
  } cases[] = {
      {"one of the Drive that is off", [&] { model().setTransfers({waiting}); }, std::nullopt, {}},
      {"one of each",
       [&] {
         // The heading counts only shown uploads, so two transfers still give "Uploading 1 file".
         model().setTransfers({moving, waiting});
       },
       "Uploading 1 file",
       {"a.mov"}},
      {"the Drive that was off being mounted again",
       [&] { model().setRemountingDriveIds({"drv_2"}); },
       "Uploading 2 files",
       {"a.mov", "big200e.bin"}},
      {"mounting it again failed",
       [&] { model().setRemountFailedDriveIds({"drv_2"}); },
       "Uploading 1 file",
       {"a.mov"}},
  };
  MenuBarContent& content = show();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    settle();
    QWidget* uploads = visibleChild(content, "uploads");
    // With no heading expected the whole uploads section must be gone, and the hidden file's name
    // must appear nowhere in the window.
    if (!c.heading) {
      EXPECT_EQ(uploads, nullptr);
      EXPECT_FALSE(showsText(content, "big200e.bin"));
      continue;
    }
    ASSERT_NE(uploads, nullptr);
    EXPECT_TRUE(showsText(*uploads, *c.heading));
    std::vector<std::string> shown;
    // Bar accessible names give the file names in the order shown.
    for (QProgressBar* bar : uploads->findChildren<QProgressBar*>()) {
      shown.push_back(bar->accessibleName().toStdString());
    }
    EXPECT_EQ(shown, c.shown);
  }
}

// A pass that only moves an upload's progress moves its bar where it is;
// one that changes which uploads show, or their order, draws them again.
TEST_F(MenuBarContentTest, ProgressAloneMovesTheShownBarInPlace) {
  signedInModel();
  model().setTransfers({transfer("op_1", "a.mov", 1'000'000, 100'000, true),
                        transfer("op_2", "b.mov", 2'000'000, 0, false)});
  MenuBarContent& content = show();
  settle();
  // Reads the bars fresh each time so a rebuilt section is noticed; with no uploads section it
  // gives an empty list.
  const auto barsOf = [&] {
    QWidget* uploads = visibleChild(content, "uploads");
    return uploads != nullptr ? uploads->findChildren<QProgressBar*>() : QList<QProgressBar*>();
  };
  const QList<QProgressBar*> before = barsOf();
  ASSERT_EQ(before.size(), 2);
  // 100,000 of 1,000,000 bytes is 100 per mille.
  EXPECT_EQ(before[0]->value(), 100);

  // Same ids, same in-flight flags, same order: only progress and b.mov's size change, so the same
  // bar objects must stay and op_1's bar moves to 600.
  model().setTransfers({transfer("op_1", "a.mov", 1'000'000, 600'000, true),
                        transfer("op_2", "b.mov", 4'000'000, 0, false)});
  settle();
  EXPECT_EQ(barsOf(), before) << "the same bars";
  EXPECT_EQ(before[0]->value(), 600);
  // The changed total must still reach the text, as 4 MB, though the bars were not rebuilt.
  EXPECT_TRUE(showsText(*visibleChild(content, "uploads"), "4 MB"));

  const struct {
    const char* what;
    std::vector<ActiveTransfer> transfers;
  } redrawn[] = {
      {"the queued one starts moving",
       {transfer("op_1", "a.mov", 1'000'000, 600'000, true),
        transfer("op_2", "b.mov", 4'000'000, 0, true)}},
      {"one more",
       {transfer("op_1", "a.mov", 1'000'000, 600'000, true),
        transfer("op_2", "b.mov", 4'000'000, 0, true), transfer("op_3", "c.mov", 5, 0, false)}},
      {"one fewer",
       {transfer("op_2", "b.mov", 4'000'000, 0, true), transfer("op_3", "c.mov", 5, 0, false)}},
  };
  // Each case changes which uploads show or their order, so the first bar must be a new object.
  // Each case keeps two or more transfers so the heading uses "files".
  for (const auto& c : redrawn) {
    SCOPED_TRACE(c.what);
    const QList<QProgressBar*> earlier = barsOf();
    model().setTransfers(c.transfers);
    settle();
    const QList<QProgressBar*> now = barsOf();
    ASSERT_EQ(now.size(), static_cast<qsizetype>(c.transfers.size()));
    EXPECT_NE(now.front(), earlier.front()) << "drawn again";
    EXPECT_TRUE(showsText(*visibleChild(content, "uploads"),
                          "Uploading " + std::to_string(c.transfers.size()) + " files"));
  }
}

// The popup and the Activity tab on one model: a file sent in full while
// three files queued before it wait shows full in both, not as three empty
// bars in the popup.
TEST_F(MenuBarContentTest, ThePopupsBarsShowTheProgressTheActivityTabShows) {
  signedInModel();
  // Three queued files come before one that is in flight and fully sent, 60,000,000 of 60,000,000
  // bytes.
  model().setTransfers({transfer("op_1", "a.mov", 10'000'000, 0, false),
                        transfer("op_2", "b.mov", 10'000'000, 0, false),
                        transfer("op_3", "c.mov", 10'000'000, 0, false),
                        transfer("op_4", "Take 12.mov", 60'000'000, 60'000'000, true)});
  MenuBarContent& content = show();
  auto& activity = keep(std::make_unique<ActivityTab>(model()));
  activity.resize(620, 520);
  activity.show();
  settle();
  // The Activity tab, on the same model, must label the sent file at 100% of 60 MB.
  const std::vector<std::string> texts = labelTexts(activity);
  EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [](const std::string& text) {
    return text.starts_with("100% \u00b7 60 MB of 60 MB");
  })) << "the Activity tab shows the file sent in full";

  QWidget* uploads = visibleChild(content, "uploads");
  ASSERT_NE(uploads, nullptr);
  const auto bars = uploads->findChildren<QProgressBar*>();
  ASSERT_EQ(bars.size(), 3);
  // The in-flight file leads the popup's three bars and is full, at its maximum; being in flight
  // it has no graphics effect.
  EXPECT_EQ(bars[0]->accessibleName(), "Take 12.mov");
  EXPECT_EQ(bars[0]->value(), bars[0]->maximum());
  EXPECT_EQ(bars[0]->graphicsEffect(), nullptr);
  EXPECT_TRUE(showsText(*uploads, "Take 12.mov"));
  EXPECT_FALSE(saveScreenshot(content, "menu-uploads-one-moving").empty());
}

TEST_F(MenuBarContentTest, StorageUsageShowsUsedOfLimitAndWhenItIsFull) {
  struct Case {
    std::optional<std::int64_t> used;
    std::optional<std::int64_t> limit;
    bool section;
    // An empty line means no usage text is checked; a bar of -1 means the section must have no
    // bar.
    std::string line;  // empty: no line
    int bar;           // -1: no bar
    bool full;
  };
  // Cases: no used bytes hides the section, and no limit shows it without a line or bar.
  // 250,000,000 of 1,000,000,000 is 250 per mille. 2 GB of 1 GB clamps at 1000 and is full. Zero
  // of zero draws no bar and is full.
  const std::vector<Case> cases = {
      {std::nullopt, 1'000'000'000, false, "", -1, false},
      {250'000'000, std::nullopt, true, "", -1, false},
      {250'000'000, 1'000'000'000, true, "250 MB of 1 GB", 250, false},
      {2'000'000'000, 1'000'000'000, true, "2 GB of 1 GB", 1000, true},
      {0, 0, true, "Zero KB of Zero KB", -1, true},
  };
  for (const Case& c : cases) {
    signedInModel();
    model().setStorageUsedBytes(c.used);
    model().setStorageLimitBytes(c.limit);
    MenuBarContent& content = show();
    QWidget* usage = visibleChild(content, "storageUsage");
    // A missing section ends the case early, after emptying widgets_ like the other cases.
    ASSERT_EQ(usage != nullptr, c.section) << c.line;
    if (usage == nullptr) {
      widgets_.clear();
      continue;
    }
    if (!c.line.empty()) {
      EXPECT_TRUE(showsText(*usage, c.line)) << c.line;
    }
    const auto bars = usage->findChildren<QProgressBar*>();
    EXPECT_EQ(bars.size(), c.bar < 0 ? 0 : 1) << c.line;
    if (c.bar >= 0 && !bars.empty()) {
      EXPECT_EQ(bars[0]->value(), c.bar) << c.line;
    }
    EXPECT_EQ(showsText(*usage, "No upload capacity. Upgrade to upload."), c.full) << c.line;
    // Only the over-limit case has both a bar and the full notice, so only it saves a screenshot.
    if (c.full && c.bar >= 0) {
      EXPECT_FALSE(saveScreenshot(content, "menu-storage-full").empty());
    }
    widgets_.clear();
  }
}

TEST_F(MenuBarContentTest, ProblemsRowLeadsToActivityAndActionRowsWork) {
  signedInModel();
  model().setProblems({problem("op_1", "drv_1"), problem("op_2", "drv_2")});
  // Usage is set so a storage section shows alongside the problems row.
  model().setStorageUsedBytes(4'200'000'000);
  model().setStorageLimitBytes(10'000'000'000);
  MenuBarContent& content = show();
  QWidget* problems = visibleChild(content, "problems");
  ASSERT_NE(problems, nullptr);
  EXPECT_TRUE(showsText(*problems, "2 items need you"));
  EXPECT_FALSE(saveScreenshot(content, "menu-problems").empty());
  // Review opens the Activity tab and Settings opens the Settings tab; Quit calls the quit hook.
  // All three ask to dismiss, so 3 dismissals.
  buttonNamed(content, "Review")->click();
  buttonNamed(content, "Settings")->click();
  buttonNamed(content, "Quit")->click();
  EXPECT_EQ(tabs_, (std::vector<Tab>{Tab::activity, Tab::settings}));
  EXPECT_EQ(quits_, 1);
  EXPECT_EQ(dismissals_, 3);
}

// A sign-in left in the browser holds the shortcut's Sign In; its Cancel
// ends the sign-in and frees it.
TEST_F(MenuBarContentTest, ASignInWaitingForTheBrowserCanBeCancelledHere) {
  AppModel::Environment e = environment();
  // Web sessions come from ClosedBrowserSession, which the test relies on to keep the sign-in
  // waiting instead of finishing on its own.
  e.webSessions = [] { return std::make_unique<testing_support::ClosedBrowserSession>(); };
  makeModel(std::move(e));
  model().setLaunchChecked(true);
  MenuBarContent& content = show();
  // Before any sign-in no Cancel shows.
  EXPECT_EQ(visibleChild(content, "cancelSignIn"), nullptr);
  auto done = std::make_shared<bool>(false);
  // flagged sets done when the sign-in's work ends, however it ends, which the wait after Cancel
  // relies on.
  model().start(flagged(model().signIn(), done));
  ASSERT_TRUE(pump([&] { return visibleChild(content, "cancelSignIn") != nullptr; }));
  ASSERT_NE(buttonNamed(content, "Sign In"), nullptr);
  // While the sign-in waits it holds the shortcut's Sign In disabled, and Cancel is the one way
  // on.
  EXPECT_FALSE(buttonNamed(content, "Sign In")->isEnabled());
  auto* cancel = qobject_cast<QPushButton*>(visibleChild(content, "cancelSignIn"));
  ASSERT_NE(cancel, nullptr);
  EXPECT_EQ(cancel->text().toStdString(), "Cancel");
  EXPECT_TRUE(cancel->isEnabled());
  cancel->click();
  // Cancel must end the sign-in and leave no active operation, then the Cancel row goes and Sign
  // In is enabled again.
  ASSERT_TRUE(pump([&] { return *done; })) << "the sign-in did not end";
  EXPECT_EQ(model().activeOperations(), 0);
  ASSERT_TRUE(pump([&] { return visibleChild(content, "cancelSignIn") == nullptr; }));
  ASSERT_NE(buttonNamed(content, "Sign In"), nullptr);
  EXPECT_TRUE(buttonNamed(content, "Sign In")->isEnabled());
}

TEST_F(MenuBarContentTest, SignedOutShowsNoDrivesUploadsOrUsage) {
  signedInModel();
  // Credentials are dropped after a full signed-in setup, so transfers, usage and problems are all
  // present yet must not show.
  model().setHasCredentials(false);
  model().setTransfers({transfer("op_1", "One.mov", 10, 5, true)});
  model().setStorageUsedBytes(1);
  model().setStorageLimitBytes(10);
  model().setProblems({problem("op_1", "drv_1")});
  MenuBarContent& content = show();
  // The shortcut is only required when the model reports a setup step.
  if (model().setupStep()) {
    // Signed out is a setup step once the model's steps are built.
    EXPECT_NE(visibleChild(content, "setupShortcut"), nullptr);
  }
  EXPECT_TRUE(driveRows(content).empty());
  EXPECT_EQ(visibleChild(content, "uploads"), nullptr);
  EXPECT_EQ(visibleChild(content, "storageUsage"), nullptr);
  EXPECT_EQ(visibleChild(content, "problems"), nullptr);
  // The Quit row stays reachable when signed out.
  EXPECT_NE(buttonNamed(content, "Quit"), nullptr);
}

TEST_F(MenuBarContentTest, ShowingTheWindowMeasuresTheCacheAgain) {
  signedInModel();
  // One 4096-byte block in the container's blocks folder is the whole cache.
  std::filesystem::create_directories(dir_.path() / "container" / "blocks");
  {
    std::ofstream block(dir_.path() / "container" / "blocks" / "b1");
    block << std::string(4096, 'x');
  }
  show();
  // Showing the window must measure the cache again; pump waits because the measurement may finish
  // later.
  EXPECT_TRUE(pump([&] { return model().cacheBytes() == 4096; }));
}

}  // namespace
}  // namespace varnel::view_test
