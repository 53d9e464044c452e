// The Drives tab's list as an item model: a change of one Drive's state
// reaches it as that Drive's row change (never as a reset), Qt's checker
// follows every change, and the tab draws only the Drive that changed.
#include "Varnel/Views/MountRowListModel.h"

#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QPointer>
#include <QPushButton>
#include <functional>
#include <map>

#include "Varnel/Views/DrivesTab.h"
#include "Varnel/Views/ModelRowList.h"
#include "Varnel/Views/ToggleSwitch.h"
#include "ViewFixture.h"
#include "tests/Varnel/Model/ItemModelChecks.h"

namespace varnel::view_test {
namespace {

using testing_support::ModelCheckerFailures;
using testing_support::SignalLog;

// Two Drives of an account signed in, the extension present, the first
// mounted, and a folder no longer authorized: rows d1, d2,
// unauthorized-Old.
class DrivesTabRowModelTest : public ViewFixture {
 protected:
  void SetUp() override {
    ViewFixture::SetUp();
    model().setHasCredentials(true);
    model().setDrivesLoaded(true);
    setBase();
  }
  void setBase() {
    model().setExtensionRegistered(true);
    model().setDrives(
        {sampleDrive("d1", "Studio"), sampleDrive("d2", "Archive", DrivePermission::view)});
    model().setUnauthorizedMounts({"Old"});
    model().setConnectedMounts({{"d1", "Studio"}});
    model().setConnectedProxyMounts({});
    model().setProxyFoldersEnabled(false);
    model().setBusyDriveIds({});
    model().setDriveAlerts({});
    model().setProblems({});
    model().setTransfers({});
    model().setIsOffline(false);
    model().setActiveOperations(0);
  }
  static StorageProblem problemOf(const std::string& driveId) {
    StorageProblem problem;
    problem.id = "op-" + driveId;
    problem.driveId = driveId;
    problem.cause = StorageProblem::Cause::noWriteAccess;
    return problem;
  }
  static std::vector<std::string> ids(const MountRowListModel& list) {
    std::vector<std::string> all;
    for (const MountRowState& row : list.rows()) all.push_back(row.id);
    return all;
  }
  const std::vector<std::string> baseIds_ = {"d1", "d2", "unauthorized-Old"};
};

TEST_F(DrivesTabRowModelTest, AChangeOfOneDriveChangesOnlyItsRow) {
  ModelCheckerFailures checkerFailures;
  MountRowListModel list(model());
  QAbstractItemModelTester checker(&list, QAbstractItemModelTester::FailureReportingMode::Warning);
  ASSERT_EQ(ids(list), baseIds_);
  EXPECT_EQ(list.rows()[0].mountedFolder, "Studio");
  EXPECT_EQ(list.rows()[0].health, "Healthy");
  EXPECT_EQ(list.data(list.index(1), Qt::DisplayRole).toString(), "Archive");
  EXPECT_EQ(list.data(list.index(2), Qt::DisplayRole).toString(), "Old");

  const struct {
    const char* what;
    std::function<void()> change;
    std::vector<std::string> expected;
  } cases[] = {
      {"the same state again", [&] { setBase(); }, {}},
      {"the second Drive mounted",
       [&] {
         model().setConnectedMounts({{"d1", "Studio"}, {"d2", "Archive"}});
       },
       {"change 1-1"}},
      {"the second Drive busy", [&] { model().setBusyDriveIds({"d2"}); }, {"change 1-1"}},
      {"a problem of the second Drive",
       [&] { model().setProblems({problemOf("d2")}); },
       {"change 1-1"}},
      {"an upload of the first Drive",
       [&] {
         ActiveTransfer upload;
         upload.id = "op3";
         upload.driveId = "d1";
         model().setTransfers({upload});
       },
       {"change 0-0"}},
      // Only a mounted Drive shows its health.
      {"offline", [&] { model().setIsOffline(true); }, {"change 0-0"}},
      {"proxy folders on", [&] { model().setProxyFoldersEnabled(true); }, {"change 0-0"}},
      {"an alert of the second Drive",
       [&] {
         model().setDriveAlerts({{"d2", StorageAlert{"Failed", "", {}, {}}}});
       },
       {"change 1-1"}},
      {"the first Drive renamed",
       [&] {
         model().setDrives(
             {sampleDrive("d1", "Studio 2"), sampleDrive("d2", "Archive", DrivePermission::view)});
       },
       {"change 0-0"}},
      {"another folder no longer authorized",
       [&] {
         model().setUnauthorizedMounts({"Old", "Older"});
       },
       {"insert 3-3"}},
      {"the extension gone",
       [&] { model().setExtensionRegistered(false); },
       {"change 0-0", "change 1-1"}},
      // What the list's footer shows is none of the rows' business.
      {"an operation under way", [&] { model().setActiveOperations(1); }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    setBase();
    ASSERT_EQ(ids(list), baseIds_);
    SignalLog log(list);
    c.change();
    EXPECT_EQ(log.take(), c.expected);
  }
  EXPECT_TRUE(checkerFailures.reported().empty()) << checkerFailures.reported().front();
}

// The tab follows the list row by row: mounting one Drive draws that
// Drive's rows again and leaves the others' widgets as they were; an
// operation under way changes only the Refresh button.
TEST_F(DrivesTabRowModelTest, TheTabRedrawsOnlyTheDriveThatChanged) {
  DrivesTab tab(model());
  present(tab);
  QPointer<ToggleSwitch> studio = find<ToggleSwitch>(tab, "mount-switch:d1");
  QPointer<ToggleSwitch> archive = find<ToggleSwitch>(tab, "mount-switch:d2");
  QPointer<QWidget> old = find(tab, "unauthorized-Old");
  ASSERT_TRUE(studio && archive && old);
  EXPECT_FALSE(archive->isChecked());

  model().setActiveOperations(1);
  settle();
  EXPECT_FALSE(find<QPushButton>(tab, "drives-refresh")->isEnabled());
  EXPECT_EQ(find<ToggleSwitch>(tab, "mount-switch:d1"), studio.data());
  EXPECT_EQ(find<ToggleSwitch>(tab, "mount-switch:d2"), archive.data());
  model().setActiveOperations(0);

  model().setConnectedMounts({{"d1", "Studio"}, {"d2", "Archive"}});
  settle();
  ToggleSwitch* mounted = find<ToggleSwitch>(tab, "mount-switch:d2");
  ASSERT_TRUE(mounted);
  EXPECT_NE(mounted, archive.data()) << "the changed Drive shows its old state";
  EXPECT_TRUE(mounted->isChecked());
  EXPECT_EQ(find<ToggleSwitch>(tab, "mount-switch:d1"), studio.data())
      << "an unchanged Drive was drawn again";
  EXPECT_EQ(find(tab, "unauthorized-Old"), old.data());
  EXPECT_EQ(tab.mountRows().count(), 3);

  // The last Drive gone: the empty text stands above the folder's row.
  model().setDrives({});
  settle();
  EXPECT_EQ(find<QLabel>(tab, "drives-empty")->text().toStdString(),
            "No Drives are authorized for this account.");
  EXPECT_EQ(find(tab, "unauthorized-Old"), old.data());
}

}  // namespace
}  // namespace varnel::view_test
