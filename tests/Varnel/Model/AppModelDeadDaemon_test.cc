// A Drive whose daemon died: the mount table still lists the volume, but
// its folder answers "Transport endpoint is not connected". The next
// polling pass (or Drive-list load) shows the Drive as not serving,
// unmounts it lazily and mounts the Drive again, and says so.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <QSignalSpy>
#include <cerrno>
#include <fstream>
#include <functional>

#include "Shared/Support/SyncPoint.h"
#include "Varnel/Model/MountLiveness.h"
#include "tests/Varnel/Model/MountedModelFixture.h"

namespace varnel::mount_test {
namespace {

using Map = AppModel::MountMap;

class AppModelDeadDaemonTest : public MountedModelFixture {
 protected:
  // The folder's answer to a stat: 0 or the errno.
  int folderAnswer(const std::string& folderName) {
    struct stat status {};
    return ::stat(mountPoint(folderName).c_str(), &status) == 0 ? 0 : errno;
  }
  bool lists(const std::string& folderName, const std::string& entry) {
    std::error_code error;
    return fs::exists(mountPoint(folderName) / entry, error) && !error;
  }
  // Every process serving the test's home ends at once, as after kill -9.
  void killDaemons() {
    const std::vector<pid_t> daemons = processesUnder(home().string());
    ASSERT_FALSE(daemons.empty());
    for (pid_t pid : daemons) ::kill(pid, SIGKILL);
    ASSERT_TRUE(pump([&] { return folderAnswer("Studio") == ENOTCONN; }))
        << "the folder still answers: " << folderAnswer("Studio");
    ASSERT_TRUE(mounted("Studio", standIn().sample().driveId)) << "the table still lists it";
  }
  // A model that lists the sample Drive and has turned it on.
  AppModel& modelWithStudioMounted() {
    AppModel& m = makeMountedModel();
    const Drive studio = standIn().sampleDrive();
    m.setDrives({studio});
    m.setDrivesLoaded(true);
    run(m.connect(studio));
    return m;
  }
  // One polling pass, one that does not also reconcile: `passes` counts
  // the passes that ended.
  void onePass(const QSignalSpy& passes) {
    ASSERT_NE(passes.count() % AppModel::kExtensionCheckEvery, 0);
    const qsizetype before = passes.count();
    ASSERT_TRUE(pump([&] { return clock_->pendingWaits() == 1u; }));
    clock_->advance(AppModel::kPollInterval);
    ASSERT_TRUE(pump([&] { return passes.count() == before + 1; })) << "pass did not end";
  }
};

TEST(MountLiveness, OnlyAFolderThatAnswersNotConnectedIsDead) {
  testing_support::TempDir dir;
  const std::vector<std::string> points = {dir.path().string(), (dir.path() / "missing").string()};
  EXPECT_TRUE(disconnectedMountPoints(points, std::chrono::seconds(10)).empty());
  EXPECT_TRUE(disconnectedMountPoints({}, std::chrono::seconds(10)).empty());
}

TEST_F(AppModelDeadDaemonTest, AKilledDaemonsDriveIsMountedAgainAtTheNextPass) {
  AppModel& m = modelWithStudioMounted();
  const Drive studio = standIn().sampleDrive();
  ASSERT_EQ(m.connectedMounts(), (Map{{studio.id, "Studio"}}));
  ASSERT_TRUE(lists("Studio", "Projects"));
  const std::size_t shownBefore = shownInFileManager_.size();

  QSignalSpy passes(&m, &AppModel::pollingPassEnded);
  // What the Drive's row shows as each pass ends.
  std::vector<bool> servingAtPassEnd;
  QObject::connect(&m, &AppModel::pollingPassEnded, &m,
                   [&] { servingAtPassEnd.push_back(m.connectedMounts().contains(studio.id)); });
  m.start(m.pollLoop());
  ASSERT_TRUE(pump([&] { return passes.count() == 1; }));
  // One pass, the first after the kill (not one that also reconciles), and
  // no other until the Drive lists again.
  const auto nextPass = [&] {
    onePass(passes);
    if (HasFatalFailure()) return;
    EXPECT_FALSE(servingAtPassEnd.back()) << "the dead Drive still shows as serving";
  };
  const struct {
    const char* what;
    std::function<void()> reconcile;
  } cases[] = {
      {"the next polling pass", nextPass},
      {"a Drive-list load", [&] { run(m.refreshDrives()); }},
  };
  std::size_t round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ++round;
    killDaemons();
    if (HasFatalFailure()) return;
    c.reconcile();
    EXPECT_TRUE(pump([&] { return lists("Studio", "Projects") && m.busyDriveIds().empty(); }))
        << "the Drive's folder never listed again: " << folderAnswer("Studio");
    EXPECT_EQ(m.connectedMounts(), (Map{{studio.id, "Studio"}}));
    EXPECT_EQ(logged("dead_mount_unmounted"), round);
    EXPECT_EQ(logged("dead_mount_remounted"), round);
    // The Drive's row and the activity feed say what happened.
    ASSERT_TRUE(m.driveAlerts().contains(studio.id));
    EXPECT_EQ(m.driveAlerts().at(studio.id).title, "Studio was mounted again");
    EXPECT_TRUE(pump([&] {
      return std::count_if(m.activity().begin(), m.activity().end(), [&](const ActivityEvent& e) {
               return e.kind == ActivityKind::driveRestarted && e.driveId == studio.id;
             }) == static_cast<std::ptrdiff_t>(round);
    }));
    EXPECT_EQ(shownInFileManager_.size(), shownBefore) << "no window opens for it";
  }

  // A live Drive is left alone.
  run(m.refreshDrives());
  EXPECT_EQ(logged("dead_mount_unmounted"), round);
  run(m.disconnect(studio.id));
  EXPECT_TRUE(mountsUnder(home().string()).empty());
}

// A remount that fails (here: something was put into the bare folder
// before it, which no mount may hide) is tried again at the next pass,
// and its alert's technical line is one line with the error's own code.
TEST_F(AppModelDeadDaemonTest, ARemountThatFailedIsTriedAgainAtTheNextPass) {
  AppModel& m = modelWithStudioMounted();
  const Drive studio = standIn().sampleDrive();
  ASSERT_EQ(m.connectedMounts(), (Map{{studio.id, "Studio"}}));

  QSignalSpy passes(&m, &AppModel::pollingPassEnded);
  m.start(m.pollLoop());
  ASSERT_TRUE(pump([&] { return passes.count() == 1; }));
  const fs::path left = mountPoint("Studio") / "left.txt";
  struct ClearHook {
    ~ClearHook() { SyncPoint::instance().clearCallback("AppModel::remountDeadVolumes"); }
  } clearHook;
  SyncPoint::instance().setCallback("AppModel::remountDeadVolumes", [&] {
    SyncPoint::instance().clearCallback("AppModel::remountDeadVolumes");
    std::ofstream(left) << "left";
  });
  killDaemons();
  if (HasFatalFailure()) return;
  onePass(passes);
  ASSERT_TRUE(pump([&] { return logged("dead_mount_remount_failed") == 1u; }));
  ASSERT_TRUE(pump([&] { return m.busyDriveIds().empty(); }));
  EXPECT_TRUE(m.connectedMounts().empty());
  ASSERT_TRUE(m.driveAlerts().contains(studio.id));
  const std::optional<std::string> technical = m.driveAlerts().at(studio.id).technical;
  ASSERT_TRUE(technical);
  EXPECT_EQ(technical->find('\n'), std::string::npos) << *technical;
  EXPECT_TRUE(technical->starts_with("Directory not empty (nothing is mounted on ")) << *technical;
  EXPECT_TRUE(technical->ends_with("then mount it again) \u00b7 code 39")) << *technical;

  // Moved out: the next pass mounts it.
  fs::remove(left);
  onePass(passes);
  EXPECT_TRUE(pump([&] { return lists("Studio", "Projects") && m.busyDriveIds().empty(); }))
      << "the Drive's folder never listed again: " << folderAnswer("Studio");
  EXPECT_EQ(m.connectedMounts(), (Map{{studio.id, "Studio"}}));
  EXPECT_EQ(logged("dead_mount_remounted"), 1u);
  ASSERT_TRUE(m.driveAlerts().contains(studio.id));
  EXPECT_EQ(m.driveAlerts().at(studio.id).title, "Studio was mounted again");
  run(m.disconnect(studio.id));
  EXPECT_TRUE(mountsUnder(home().string()).empty());
}

}  // namespace
}  // namespace varnel::mount_test
