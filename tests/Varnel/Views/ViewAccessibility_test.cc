// Every control the windows name carries that name for assistive
// technology, and no control of these windows is left without one.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QAccessibleInterface>
#include <QMessageBox>
#include <QPushButton>
#include <set>

#include "ModelViewFixture.h"
#include "Varnel/Views/MenuBarContent.h"
#include "Varnel/Views/SettingsTab.h"
#include "Varnel/Views/SetupStepIndicator.h"
#include "Varnel/Views/SetupView.h"
#include "Varnel/Views/UnauthorizedMountRow.h"

namespace varnel::view_test {
namespace {

using Step = AppModel::SetupStep;

// The names assistive technology reads for the buttons and switches shown.
std::set<std::string> accessibleControlNames(QWidget& root, std::vector<std::string>& unnamed) {
  std::set<std::string> names;
  for (QAbstractButton* button : root.findChildren<QAbstractButton*>()) {
    // Only controls that would show within root count, so controls hidden for the current state
    // are neither required nor reported.
    if (!button->isVisibleTo(&root)) continue;
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(button);
    // A button with no accessibility interface counts as having an empty name.
    const std::string name = face != nullptr ? face->text(QAccessible::Name).toStdString() : "";
    // The class name goes into the failure message, since an unnamed control has no text to
    // identify it by.
    if (name.empty()) unnamed.push_back(button->metaObject()->className());
    names.insert(name);
  }
  // The step indicator is not a button, so its accessible name is read from the widget itself and
  // added without the empty-name check.
  for (auto* dots : root.findChildren<SetupStepIndicator*>()) {
    if (dots->isVisibleTo(&root)) names.insert(dots->accessibleName().toStdString());
  }
  return names;
}

class ViewAccessibilityTest : public ModelViewFixture {
 protected:
  // Shows and settles root before looking at it, so child visibility is final. It then fails once
  // for all unnamed controls and once for each expected name that is missing, each message
  // prefixed with `what`.
  void expectNamed(QWidget& root, const std::vector<std::string>& expected,
                   const std::string& what) {
    root.show();
    settle();
    std::vector<std::string> unnamed;
    const std::set<std::string> names = accessibleControlNames(root, unnamed);
    EXPECT_TRUE(unnamed.empty()) << what << ": " << unnamed.size() << " controls without a name";
    for (const std::string& name : expected) {
      EXPECT_TRUE(names.contains(name)) << what << ": no control named \"" << name << "\"";
    }
  }
  // Builds a model past setup with one drive connected and mounted, an account, another installed
  // copy, an action alert and one problem for that drive, so each view has content to build
  // controls for.
  void arrange() {
    makeModel();
    model().setLaunchChecked(true);
    model().setHasCredentials(true);
    model().setHasConnectedDrive(true);
    model().setExtensionRegistered(true);
    model().setDrives({testDrive("drv_1", "Team")});
    model().setConnectedMounts({{"drv_1", "Team"}});
    model().setAccount(AppModel::AccountProfile{"Ada Lovelace", "ada@example.com"});
    model().setOtherInstalledCopies({"/opt/other/mount.twstorage"});
    model().setActionAlert(StorageAlert{"Something went wrong", "", "technical", {}});
    StorageProblem problem;
    problem.id = "op_1";
    problem.driveId = "drv_1";
    model().setProblems({problem});
  }
};

// Each case builds one view on a freshly arranged model and checks that its listed names appear
// among the controls' accessible names.
TEST_F(ViewAccessibilityTest, EveryNamedControlCarriesItsName) {
  struct Case {
    std::string what;
    std::function<std::unique_ptr<QWidget>(AppModel&)> make;
    std::vector<std::string> names;
  };
  // Returns a factory for SetupView at `step`. Its extension check returns a default registration
  // and its helper path is fixed, so nothing on this machine is consulted.
  auto setup = [](Step step) {
    return [step](AppModel& model) -> std::unique_ptr<QWidget> {
      SetupView::Options options;
      options.checkExtension = [] { return ExtensionRegistration{}; };
      options.mountHelper = "/usr/lib/varnel/mount.twstorage";
      // Undoes the connected drive from arrange(), as a model still in setup has none.
      model.setHasConnectedDrive(false);
      return std::make_unique<SetupView>(model, step, std::move(options));
    };
  };
  // The "Step N of 3" names come from the step indicator; the move step lists none.
  const std::vector<Case> cases = {
      {"setup move", setup(Step::moveToApplications), {"Move to Applications", "Details"}},
      {"setup sign-in", setup(Step::signIn), {"Sign In", "Sign Out", "Step 1 of 3"}},
      {"setup approval",
       setup(Step::approveExtension),
       {"Check Again", "Show in Folder", "Sign Out", "Step 2 of 3"}},
      {"setup choose", setup(Step::chooseDrive), {"Connect Team", "Sign Out", "Step 3 of 3"}},
      {"setup none",
       setup(Step::noDrives),
       {"Open Varnel on the Web", "Check Again", "Sign Out", "Step 3 of 3"}},
      {"tray window",
       [](AppModel& model) {
         return std::make_unique<MenuBarContent>(model, MenuBarContent::Hooks{});
       },
       {"Team", "Review", "Settings", "Quit"}},
      {"settings",
       [](AppModel& model) {
         return std::make_unique<SettingsTab>(model, SettingsTab::Options{nullptr, true, {}});
       },
       {"Manage Account", "Sign Out…", "Automatically check for updates",
        "Send anonymous crash reports to Tarn Works", "Proxy folders"}},
      {"unauthorized row",
       [](AppModel& model) { return std::make_unique<UnauthorizedMountRow>(model, "Old"); },
       {"Turn Off"}},
  };
  // arrange() runs again for every case, so no case sees state left by an earlier view.
  for (const Case& c : cases) {
    arrange();
    QWidget& view = keep(c.make(model()));
    expectNamed(view, c.names, c.what);
    // Drops the views kept so far, so each case's view is gone before the next case arranges the
    // model.
    widgets_.clear();
  }
}

// The setup shortcuts and the status header are built directly by MenuBarContent rather than found
// in a shown window, and the sign-out question only exists after its button is clicked.
TEST_F(ViewAccessibilityTest, TheTraySetupShortcutsAndTheSignOutQuestionAreNamed) {
  arrange();
  auto& content = keep(std::make_unique<MenuBarContent>(model(), MenuBarContent::Hooks{}));
  const std::vector<std::pair<Step, std::string>> shortcuts = {
      {Step::moveToApplications, "Move to Applications"},
      {Step::signIn, "Sign In"},
      {Step::approveExtension, "Check Again"},
      {Step::chooseDrive, "Choose a Drive"},
      {Step::noDrives, "Open Varnel on the Web"},
  };
  for (const auto& [step, name] : shortcuts) {
    // With a null parent the shortcut is owned by the unique_ptr and destroyed at the end of each
    // iteration.
    std::unique_ptr<QWidget> shortcut(content.makeSetupShortcut(step, nullptr));
    expectNamed(*shortcut, {name}, name);
  }
  std::unique_ptr<QWidget> header(
      content.makeStatusHeader(AppModel::StatusKind::needsApproval, "Title", "Detail", nullptr));
  expectNamed(*header, {"Check Again"}, "approval header");

  // Default options, unlike the settings case above.
  auto& tab = keep(std::make_unique<SettingsTab>(model(), SettingsTab::Options{}));
  tab.show();
  buttonNamed(tab, "Sign Out…")->click();
  // Stops here if the click opened no question, since the lines below dereference it.
  ASSERT_NE(tab.signOutConfirmation(), nullptr);
  expectNamed(*tab.signOutConfirmation(), {"Sign Out", "Cancel"}, "sign-out question");
  // The question is answered with Cancel rather than Sign Out.
  buttonNamed(*tab.signOutConfirmation(), "Cancel")->click();
}

}  // namespace
}  // namespace varnel::view_test
