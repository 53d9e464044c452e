/*
 * Drives SetupView through each setup stage against a model from ModelViewFixture, checking
 * titles, the step indicator, alerts, drive rows and which buttons are enabled. Each case calls
 * makeModel for a fresh model, seeds it with setters, then show builds the view and settles it.
 * Clicks are checked in one of two ways: through the model's started counters, polled with pump,
 * or through opened_ and shownCopies_, which the injected callbacks fill. Loops clear widgets_ at
 * the end of each case, before the next view is built. The last test calls
 * runningLocationDescription directly, with no view.
 */
#include "Varnel/Views/SetupView.h"

#include <gtest/gtest.h>

#include <QProgressBar>
#include <QPushButton>

#include "ModelViewFixture.h"
#include "Varnel/Views/SetupStepIndicator.h"

namespace varnel::view_test {
namespace {

using Step = AppModel::SetupStep;

class SetupViewTest : public ModelViewFixture {
 protected:
  // Builds the view with injected callbacks, so clicks only record into opened_ and shownCopies_
  // instead of opening anything. It settles before returning so that assertions see the view after
  // its pending events have run.
  SetupView& show(Step step) {
    SetupView::Options options;
    options.openURL = [this](const QUrl& url) { opened_.push_back(url.toString().toStdString()); };
    options.showInFolder = [this](const std::vector<std::filesystem::path>& copies) {
      shownCopies_ = copies;
    };
    // This computer's answer would depend on the machine: the stage is
    // drawn for a computer without fuse3.
    options.checkExtension = [] {
      ExtensionRegistration registration;
      registration.helperExecutable = true;
      registration.fuseDeviceUsable = true;
      return registration;
    };
    // The program path lies in a plain folder, which runningLocationDescription (last test) turns
    // into its parent directory, not the translocated-copy or removable-drive phrase.
    options.mountHelper = "/usr/lib/varnel/mount.twstorage";
    options.program = "/home/ada/Downloads/varnel/bin/varnel";
    // keep hands the view to the fixture so it outlives this function; the returned reference is
    // only used until the case clears widgets_.
    auto& view = keep(std::make_unique<SetupView>(model(), step, std::move(options)));
    view.resize(640, 560);
    view.show();
    settle();
    return view;
  }
  // Returns the first indicator visible within the view, or null. A stage whose indicator exists
  // but is hidden therefore counts as having none.
  SetupStepIndicator* indicator(SetupView& view) {
    for (auto* dots : view.findChildren<SetupStepIndicator*>()) {
      if (dots->isVisibleTo(&view)) return dots;
    }
    return nullptr;
  }
  // Looks up labels by object name and returns the first visible one's text. It returns an empty
  // string when none is visible, which the loading test relies on.
  static std::string title(SetupView& view) {
    for (QLabel* label : view.findChildren<QLabel*>(QStringLiteral("stepTitle"))) {
      if (label->isVisibleTo(&view)) return label->text().toStdString();
    }
    return {};
  }

  // URL strings in the order openURL was called.
  std::vector<std::string> opened_;
  // The list from the most recent showInFolder call.
  std::vector<std::filesystem::path> shownCopies_;
};

// Each stage with its title, main button and what the button starts.
TEST_F(SetupViewTest, EachStageShowsItsTitleAndItsButtonStartsItsOperation) {
  // An empty startedOp or openedURL skips that check; the button is found by its visible text
  // through buttonNamed.
  struct Case {
    Step step;
    const char* screenshot;
    std::string title;
    QString button;
    std::string startedOp;  // the debug event of the operation started
    std::string openedURL;
  };
  const std::vector<Case> cases = {
      {Step::moveToApplications, "setup-move", "Move Varnel to Applications",
       "Move to Applications", "moveToApplications", ""},
      {Step::signIn, "setup-sign-in", "Welcome to Varnel", "Sign In", "signIn", ""},
      {Step::approveExtension, "setup-approve-extension", "Install fuse3", "Check Again",
       "fetchInstalledExtensions", ""},
      {Step::chooseDrive, "setup-choose-drive", "Connect a Drive", "Connect Team", "connect", ""},
      {Step::noDrives, "setup-no-drives", "No Drives yet", "Open Varnel on the Web", "",
       AppModel::webAppURL()},
  };
  // Every case gets two drives, so chooseDrive has a "Connect Team" button; the second drive is
  // view-only.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.screenshot);
    makeModel();
    model().setDrives(
        {testDrive("drv_1", "Team"), testDrive("drv_2", "Archive", DrivePermission::view)});
    // The fixture lives across iterations, so opened_ is emptied here; the noDrives case then sees
    // only its own URL.
    opened_.clear();
    SetupView& view = show(c.step);
    EXPECT_EQ(title(view), c.title);
    EXPECT_FALSE(saveScreenshot(view, c.screenshot).empty());
    QAbstractButton* button = buttonNamed(view, c.button);
    ASSERT_NE(button, nullptr);
    ASSERT_TRUE(button->isEnabled());
    button->click();
    // Polls until the model has started the operation at least once. noDrives starts nothing and
    // only opens the web URL.
    if (!c.startedOp.empty()) {
      EXPECT_TRUE(pump([&] { return started(c.startedOp) >= 1; }));
    }
    if (!c.openedURL.empty()) {
      EXPECT_EQ(opened_, std::vector<std::string>{c.openedURL});
    }
    widgets_.clear();
  }
}

// Even with an account set, the loading stage hides the title, account row and indicator, yet the
// refresh alert still shows.
TEST_F(SetupViewTest, LoadingShowsOnlyTheSpinnerAndTheAlertButNoAccount) {
  makeModel();
  model().setAccount(AppModel::AccountProfile{"Ada Lovelace", "ada@example.com"});
  model().setRefreshAlert(StorageAlert{"Can't reach Varnel", "This computer is offline.", {}, {}});
  SetupView& view = show(Step::loading);
  EXPECT_FALSE(saveScreenshot(view, "setup-loading").empty());
  EXPECT_TRUE(title(view).empty());
  EXPECT_TRUE(showsText(view, "Can't reach Varnel"));
  EXPECT_EQ(buttonNamed(view, "Sign Out"), nullptr);
  EXPECT_EQ(indicator(view), nullptr);
}

// Which dot is lit, and when there are no dots at all.
TEST_F(SetupViewTest, TheStepIndicatorMarksTheStageUntilADriveWasEverConnected) {
  struct Case {
    Step step;
    bool hasConnectedDrive;
    int position;  // 0: no indicator
  };
  // Dots appear only while no drive was ever connected. moveToApplications and loading never show
  // them; chooseDrive and noDrives share position 3.
  const std::vector<Case> cases = {
      {Step::moveToApplications, false, 0},
      {Step::loading, false, 0},
      {Step::signIn, false, 1},
      {Step::signIn, true, 0},
      {Step::approveExtension, false, 2},
      {Step::chooseDrive, false, 3},
      {Step::noDrives, false, 3},
      {Step::noDrives, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.step));
    makeModel();
    model().setHasConnectedDrive(c.hasConnectedDrive);
    SetupView& view = show(c.step);
    SetupStepIndicator* dots = indicator(view);
    if (c.position == 0) {
      EXPECT_EQ(dots, nullptr);
    } else {
      ASSERT_NE(dots, nullptr);
      EXPECT_EQ(dots->position(), c.position);
      // For example, position 2 must read "Step 2 of 3" to assistive tools.
      EXPECT_EQ(dots->accessibleName(), QStringLiteral("Step %1 of 3").arg(c.position));
    }
    widgets_.clear();
  }
}

// The pending count picks the waiting line: 1 takes the singular, 3 the plural, and 0 gives no
// line.
TEST_F(SetupViewTest, SignInCountsTheChangesWaitingAndFollowsSigningIn) {
  struct Case {
    std::int64_t pending;
    std::string line;  // empty: no line
  };
  for (const Case& c :
       std::vector<Case>{{0, ""},
                         {1, "1 change is waiting and will upload after you sign in."},
                         {3, "3 changes are waiting and will upload after you sign in."}}) {
    makeModel();
    model().setPendingOperationCount(c.pending);
    SetupView& view = show(Step::signIn);
    auto* line = view.findChild<QLabel*>(QStringLiteral("pendingLine"));
    if (c.line.empty()) {
      // Either no such label, or one that is hidden, passes.
      EXPECT_TRUE(line == nullptr || !line->isVisibleTo(&view));
    } else {
      ASSERT_NE(line, nullptr);
      EXPECT_EQ(line->text().toStdString(), c.line);
    }
    widgets_.clear();
  }
  // signingIn is set after the view is shown, so the view must follow the model change; settle
  // lets it update.
  makeModel();
  SetupView& view = show(Step::signIn);
  model().setSigningIn(true);
  settle();
  EXPECT_EQ(buttonNamed(view, "Sign In"), nullptr);
  QAbstractButton* busy = buttonNamed(view, "Signing In…");
  ASSERT_NE(busy, nullptr);
  // The title alone does not hold the user back.
  EXPECT_TRUE(busy->isEnabled());
  EXPECT_FALSE(saveScreenshot(view, "setup-signing-in").empty());
}

// The account line prefers the email, then the name, then "your account". Sign Out starts signOut
// exactly once, with no confirmation step.
TEST_F(SetupViewTest, TheAccountRowNamesTheAccountAndSignsOutWithoutAsking) {
  struct Case {
    std::optional<std::string> name;
    std::optional<std::string> email;
    std::string line;
  };
  for (const Case& c :
       std::vector<Case>{{"Ada Lovelace", "ada@example.com", "Signed in as ada@example.com ·"},
                         {"Ada Lovelace", std::nullopt, "Signed in as Ada Lovelace ·"},
                         {std::nullopt, std::nullopt, "Signed in as your account ·"}}) {
    makeModel();
    model().setAccount(AppModel::AccountProfile{c.name, c.email});
    SetupView& view = show(Step::approveExtension);
    EXPECT_TRUE(showsText(view, c.line)) << c.line;
    widgets_.clear();
  }
  makeModel();
  model().setAccount(AppModel::AccountProfile{"Ada Lovelace", "ada@example.com"});
  SetupView& view = show(Step::noDrives);
  EXPECT_FALSE(saveScreenshot(view, "setup-no-drives-signed-in").empty());
  QAbstractButton* signOut = buttonNamed(view, "Sign Out");
  ASSERT_NE(signOut, nullptr);
  signOut->click();
  // Exactly one start, so a single click must not start signOut twice.
  EXPECT_TRUE(pump([&] { return started("signOut") == 1; }));
}

// An action alert replaces the refresh alert. Its detail text stays hidden until Details is
// clicked.
TEST_F(SetupViewTest, TheActionAlertWinsOverTheRefreshAlertAndDetailsFoldOut) {
  makeModel();
  model().setRefreshAlert(StorageAlert{"Can't reach Varnel", "Offline.", {}, {}});
  model().setActionAlert(StorageAlert{"Something went wrong signing in", "", "HTTP 503 · busy",
                                      StorageAlert::Action::retry});
  SetupView& view = show(Step::signIn);
  EXPECT_TRUE(showsText(view, "Something went wrong signing in"));
  EXPECT_FALSE(showsText(view, "Can't reach Varnel"));
  // An empty detail shows the title alone.
  EXPECT_EQ(view.findChild<QLabel*>(QStringLiteral("alertDetail")), nullptr);
  EXPECT_FALSE(showsText(view, "HTTP 503 · busy"));
  QAbstractButton* details = buttonNamed(view, "Details");
  ASSERT_NE(details, nullptr);
  details->click();
  EXPECT_TRUE(showsText(view, "HTTP 503 · busy"));
  EXPECT_FALSE(saveScreenshot(view, "setup-sign-in-alert").empty());

  // Clearing the action alert brings back the refresh alert's title and message.
  model().setActionAlert(std::nullopt);
  settle();
  EXPECT_TRUE(showsText(view, "Can't reach Varnel"));
  EXPECT_TRUE(showsText(view, "Offline."));
}

// The busy drive gets a progress bar. A drive alert joins title and message, e.g. "Couldn't turn
// on Archive" and "Try again." read "Couldn't turn on Archive. Try again."
TEST_F(SetupViewTest, DriveRowsShowReadOnlyTheBusySpinnerAndTheirAlert) {
  makeModel();
  model().setDrives(
      {testDrive("drv_1", "Team"), testDrive("drv_2", "Archive", DrivePermission::view)});
  model().setBusyDriveIds({"drv_1"});
  model().setDriveAlerts(
      {{"drv_2", StorageAlert{"Couldn't turn on Archive", "Try again.", {}, {}}}});
  SetupView& view = show(Step::chooseDrive);
  EXPECT_FALSE(saveScreenshot(view, "setup-choose-drive-busy").empty());
  EXPECT_TRUE(showsText(view, "Read only"));
  EXPECT_TRUE(showsText(view, "Couldn't turn on Archive. Try again."));
  // The busy Drive keeps its button beside the spinner; a read-only Drive
  // can still be connected.
  const auto rows = view.findChildren<QWidget*>(QStringLiteral("driveRow"));
  // Rows follow the model's drive order, so rows[0] is drv_1, the busy one.
  ASSERT_EQ(rows.size(), 2);
  EXPECT_EQ(rows[0]->findChildren<QProgressBar*>().size(), 1);
  EXPECT_EQ(rows[1]->findChildren<QProgressBar*>().size(), 0);
  EXPECT_NE(buttonNamed(view, "Connect Team"), nullptr);
  EXPECT_NE(buttonNamed(view, "Connect Archive"), nullptr);
}

// While any operation runs every action is held back, but "Show in
// Folder" only shows files and stays.
TEST_F(SetupViewTest, OperationsUnderWayDisableEveryActionButShowInFolder) {
  // Each stage with the action buttons it must show, all of which are expected disabled.
  const std::vector<std::pair<Step, std::vector<QString>>> stages = {
      {Step::moveToApplications, {"Move to Applications"}},
      {Step::signIn, {"Sign In", "Sign Out"}},
      {Step::approveExtension, {"Check Again", "Sign Out"}},
      {Step::chooseDrive, {"Connect Team", "Sign Out"}},
      {Step::noDrives, {"Open Varnel on the Web", "Check Again", "Sign Out"}},
  };
  for (const auto& [step, names] : stages) {
    makeModel();
    model().setDrives({testDrive("drv_1", "Team")});
    model().setAccount(AppModel::AccountProfile{"Ada", "ada@example.com"});
    // Another installed copy makes "Show in Folder" appear on the approveExtension stage.
    model().setOtherInstalledCopies({"/opt/other/mount.twstorage"});
    // A single active operation is enough to disable the actions.
    model().setActiveOperations(1);
    SetupView& view = show(step);
    for (const QString& name : names) {
      QAbstractButton* button = buttonNamed(view, name);
      ASSERT_NE(button, nullptr) << name.toStdString();
      EXPECT_FALSE(button->isEnabled()) << name.toStdString();
    }
    if (step == Step::approveExtension) {
      QAbstractButton* show = buttonNamed(view, "Show in Folder");
      ASSERT_NE(show, nullptr);
      EXPECT_TRUE(show->isEnabled());
      show->click();
      // The callback receives the model's list of other copies unchanged.
      EXPECT_EQ(shownCopies_, model().otherInstalledCopies());
      EXPECT_FALSE(saveScreenshot(view, "setup-approve-other-copy").empty());
    }
    // Back at zero, every listed action must be enabled again once the view settles.
    model().setActiveOperations(0);
    settle();
    for (const QString& name : names) {
      EXPECT_TRUE(buttonNamed(view, name)->isEnabled()) << name.toStdString();
    }
    widgets_.clear();
  }
}

// service and storeCredentials prepare a signed-in backend, so the drive load that Check Again
// starts can finish.
TEST_F(SetupViewTest, CheckAgainWithNoDrivesLoadsTheDrivesAgain) {
  service();
  storeCredentials();
  makeModel();
  SetupView& view = show(Step::noDrives);
  QAbstractButton* again = buttonNamed(view, "Check Again");
  ASSERT_NE(again, nullptr);
  again->click();
  // The load holds every action back while it runs, then lists the
  // stand-in's Drives.
  settle();
  EXPECT_FALSE(buttonNamed(view, "Check Again")->isEnabled());
  // Waits until the drives are loaded and no operation remains active.
  EXPECT_TRUE(pump([&] { return model().drivesLoaded() && model().activeOperations() == 0; }));
}

// A path containing AppTranslocation gets the temporary-copy phrase, even under /Volumes. Other
// paths under /Volumes or /media read as a removable drive. Anything else gives the program's
// directory.
TEST(SetupViewRunningLocation, NamesTranslocatedCopiesDisksAndFolders) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/private/var/folders/x/AppTranslocation/1/d/varnel",
       "a temporary copy your system made of the download"},
      {"/Volumes/Varnel/AppTranslocation/varnel",
       "a temporary copy your system made of the download"},
      {"/Volumes/Varnel/varnel", "a removable drive"},
      {"/media/ada/VARNEL/bin/varnel", "a removable drive"},
      {"/home/ada/Downloads/varnel/bin/varnel", "/home/ada/Downloads/varnel/bin"},
  };
  for (const auto& [program, location] : cases) {
    EXPECT_EQ(runningLocationDescription(program), location) << program;
  }
}

}  // namespace
}  // namespace varnel::view_test
