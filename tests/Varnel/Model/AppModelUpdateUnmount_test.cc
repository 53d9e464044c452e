// Every volume off before an update, the record of what went, and the
// relaunched model's first successful Drive-list load mounting exactly that
// again, against real mounts of the stand-in's Drives.
#include <gtest/gtest.h>

#include <fstream>

#include "tests/Varnel/Model/MountedModelFixture.h"

namespace varnel::mount_test {
namespace {

using Kind = MountDescriptor::Kind;
using Map = AppModel::MountMap;

class AppModelUpdateUnmountTest : public MountedModelFixture {};

TEST_F(AppModelUpdateUnmountTest, UnmountsRemembersAndRemountsAfterTheRelaunch) {
  const Drive studio = standIn().sampleDrive();
  const Drive archive = archiveDrive();
  AppModel& m = makeMountedModel();
  m.setDrives({studio, archive});
  m.setProxyFoldersEnabled(true);
  run(m.connect(studio));
  run(m.connectProxies(studio));
  run(m.connect(archive));
  ASSERT_EQ(mountsUnder(home().string()).size(), 3u);

  // A file open in Archive: that volume stays, and says why.
  {
    std::ifstream open(mountPoint("Archive") / "Readme.txt");
    if (!open.is_open()) {
      for (const auto& entry : fs::directory_iterator(mountPoint("Archive"))) {
        if (entry.is_regular_file()) {
          open.open(entry.path());
          break;
        }
      }
    }
    ASSERT_TRUE(open.is_open()) << "Archive holds no file to keep open";
    bool result = true;
    auto finished = std::make_shared<bool>(false);
    model().start([](AppModel& target, bool& out, std::shared_ptr<bool> done) -> ModelTask<> {
      out = co_await target.disconnectAllForUpdate();
      *done = true;
    }(m, result, finished));
    ASSERT_TRUE(pump([&] { return *finished; }));
    EXPECT_FALSE(result);
    EXPECT_EQ(m.connectedMounts(), (Map{{archive.id, "Archive"}}));
    EXPECT_TRUE(m.connectedProxyMounts().empty());
    ASSERT_TRUE(m.driveAlerts().contains(archive.id));
    EXPECT_EQ(m.driveAlerts().at(archive.id).title, "Couldn't turn off Archive");
    EXPECT_EQ(m.mountedDrivesForUpdate(), (std::vector<std::string>{"Archive"}));
    // Exactly what went: the proxies volume before its Drive.
    EXPECT_EQ(m.remountRecord().stored(),
              (std::vector<std::string>{studio.id + "#proxies", studio.id}));
    EXPECT_EQ(logged("update_drive_disconnected"), 2u);
    EXPECT_EQ(logged("update_drive_disconnect_failed"), 1u);
    EXPECT_EQ(m.activeOperations(), 0);
  }
  // Quitting with the update ready: the rest goes on this thread.
  EXPECT_TRUE(m.unmountAllNow());
  EXPECT_TRUE(mountsUnder(home().string()).empty());
  EXPECT_TRUE(m.driveAlerts().empty());
  EXPECT_TRUE(m.mountedDrivesForUpdate().empty());
  const std::vector<std::string> remembered{studio.id + "#proxies", studio.id, archive.id};
  EXPECT_EQ(m.remountRecord().stored(), remembered) << "added to, never repeated";
  // Nothing mounted any more: true again, and the record is unchanged.
  EXPECT_TRUE(m.unmountAllNow());
  EXPECT_EQ(m.remountRecord().stored(), remembered);
  model_.reset();

  // The relaunch: the first successful Drive-list load mounts them again.
  AppModel& relaunched = makeMountedModel();
  EXPECT_EQ(relaunched.driveIdsToRemount(), remembered);
  run(relaunched.refreshDrives());
  ASSERT_TRUE(relaunched.drivesLoaded())
      << (relaunched.refreshAlert() ? relaunched.refreshAlert()->technical.value_or("") : "");
  EXPECT_TRUE(relaunched.driveIdsToRemount().empty());
  EXPECT_FALSE(defaults_->contains(UpdateRemountRecord::kKey));
  EXPECT_EQ(relaunched.connectedMounts(), (Map{{studio.id, "Studio"}, {archive.id, "Archive"}}));
  EXPECT_EQ(relaunched.connectedProxyMounts(), (Map{{studio.id, "Studio (Proxies)"}}));
  EXPECT_TRUE(mounted("Studio", studio.id));
  EXPECT_TRUE(mounted("Studio (Proxies)", studio.id, Kind::proxies));
  EXPECT_TRUE(mounted("Archive", archive.id));
  EXPECT_EQ(logged("update_drive_remounting"), 2u);
  EXPECT_TRUE(relaunched.driveAlerts().empty());
  EXPECT_EQ(relaunched.activeOperations(), 0);

  // A later load mounts nothing more.
  run(relaunched.refreshDrives());
  EXPECT_EQ(logged("update_drive_remounting"), 2u);
  EXPECT_TRUE(relaunched.unmountAllNow());
  EXPECT_TRUE(mountsUnder(home().string()).empty());
}

}  // namespace
}  // namespace varnel::mount_test
