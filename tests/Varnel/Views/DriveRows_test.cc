// The rows of a Drive mounted for real, in the Drives tab: the alert row
// of a Drive the host mounted again after its daemon died.
#include "Varnel/Views/DriveRows.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <QPushButton>
#include <QTest>
#include <algorithm>
#include <cerrno>
#include <optional>

#include "ModelViewFixture.h"
#include "Varnel/Views/DrivesTab.h"
#include "tests/Varnel/Model/MountedModelFixture.h"

namespace varnel::view_test {
namespace {

class DriveRowsMountedTest : public ModelViewFixture {
 protected:
  void SetUp() override {
    ModelViewFixture::SetUp();
    standIn_.emplace();
  }
  void TearDown() override {
    widgets_.clear();
    model_.reset();
    standIn_.reset();
    ModelViewFixture::TearDown();
  }

  // Signed in, with the stand-in's sample Drive listed and turned on.
  AppModel& modelWithStudioOn() {
    AppModel& m =
        makeModel(mount_test::MountedModelFixture::mountEnvironment(environment(), *standIn_));
    m.setHasCredentials(true);
    m.setExtensionRegistered(true);
    m.setDrives({standIn_->sampleDrive()});
    m.setDrivesLoaded(true);
    run(m.connect(standIn_->sampleDrive()));
    return m;
  }
  // Every process serving the home ends at once, as after kill -9, and the
  // host's next look at the mounts finds the Drive dead and mounts it again.
  void killDaemonsAndRemount() {
    for (pid_t pid : mount_test::processesUnder(standIn_->home())) ::kill(pid, SIGKILL);
    const std::string folder = standIn_->home() + "/Varnel/Studio";
    ASSERT_TRUE(pump([&] {
      struct stat status {};
      return ::stat(folder.c_str(), &status) != 0 && errno == ENOTCONN;
    })) << "the folder still answers";
    AppModel& m = model();
    run(m.restartDeadVolumes(m.drives()));
    ASSERT_TRUE(pump([&] { return !m.driveAlerts().empty() && m.busyDriveIds().empty(); }))
        << "the Drive was not mounted again";
  }
  QPushButton* dismissButton(QWidget& tab) {
    auto* button = tab.findChild<QPushButton*>(
        QString::fromStdString("drive-alert-dismiss:" + standIn_->sampleDrive().id));
    return button && button->isVisibleTo(&tab) ? button : nullptr;
  }

  std::optional<mount_test::MountedStandIn> standIn_;
};

// The notice beside a Drive that serves again closes with its Dismiss
// button, and the Activity entry that records the restart stays. A
// failure's alert has no such button.
TEST_F(DriveRowsMountedTest, TheMountedAgainNoticeClosesWithItsDismissButton) {
  AppModel& m = modelWithStudioOn();
  const Drive studio = standIn_->sampleDrive();
  ASSERT_TRUE(m.connectedMounts().contains(studio.id));
  DrivesTab tab(m);
  tab.resize(620, 640);
  tab.show();
  settle();

  killDaemonsAndRemount();
  if (HasFatalFailure()) return;
  settle();
  EXPECT_TRUE(m.connectedMounts().contains(studio.id));
  EXPECT_TRUE(showsText(tab, "Studio was mounted again"));
  QPushButton* dismiss = dismissButton(tab);
  ASSERT_TRUE(dismiss) << "no Dismiss button beside the notice";
  EXPECT_EQ(dismiss->text().toStdString(), "Dismiss");
  QTest::mouseClick(dismiss, Qt::LeftButton);
  settle();
  EXPECT_FALSE(m.driveAlerts().contains(studio.id));
  EXPECT_FALSE(showsText(tab, "Studio was mounted again"));
  EXPECT_FALSE(dismissButton(tab));
  EXPECT_TRUE(pump([&] {
    return std::count_if(m.activity().begin(), m.activity().end(), [&](const ActivityEvent& e) {
             return e.kind == ActivityKind::driveRestarted && e.driveId == studio.id;
           }) == 1;
  })) << "the Activity entry is gone";

  m.setDriveAlerts({{studio.id, StorageAlert{"Couldn't turn off Studio", "Something is using it.",
                                             std::nullopt, std::nullopt}}});
  settle();
  EXPECT_TRUE(showsText(tab, "Couldn't turn off Studio"));
  EXPECT_FALSE(dismissButton(tab)) << "a failure's alert offers Dismiss";

  run(m.disconnect(studio.id));
  EXPECT_TRUE(mount_test::mountsUnder(standIn_->home()).empty());
}

}  // namespace
}  // namespace varnel::view_test
