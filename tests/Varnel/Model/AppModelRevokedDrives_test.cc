// A Drive the service takes away while it is mounted: the extension marks
// it revoked in the shared replica, and the model's refresh pass takes it
// out of use once, whatever the unmount does, and says so.
#include <gtest/gtest.h>

#include <fstream>

#include "tests/Varnel/Model/MountedModelFixture.h"

namespace varnel::mount_test {
namespace {

using Kind = MountDescriptor::Kind;
using Map = AppModel::MountMap;

class AppModelRevokedDrivesTest : public MountedModelFixture {
 protected:
  // The Drive mounted through the model, with blocks in its cache folder.
  AppModel& mountStudio(bool withProxies) {
    AppModel& m = makeMountedModel();
    const Drive studio = standIn().sampleDrive();
    m.setDrives({studio, archiveDrive()});
    m.setProxyFoldersEnabled(withProxies);
    run(m.connect(studio));
    if (withProxies) run(m.connectProxies(studio));
    EXPECT_TRUE(m.driveAlerts().empty());
    fs::create_directories(blocks(studio.id));
    std::ofstream(blocks(studio.id) / "0.block") << "cached";
    return m;
  }
  fs::path blocks(const std::string& driveId) const { return container() / "blocks" / driveId; }

  // The stand-in stops listing the Drive; its feed refuses from then on,
  // and the mounted extension marks it revoked at its next pull.
  void revoke(AppModel& m, const std::string& driveId) {
    standIn().service().model().driveTree().removeDriveFromList(driveId);
    ASSERT_TRUE(refreshUntil([&] {
      return m.revocationUnmountAttemptedDriveIds().contains(driveId);
    })) << "the extension never marked the Drive revoked";
  }
};

TEST_F(AppModelRevokedDrivesTest, UnmountedOnceAndItsBlocksRemoved) {
  AppModel& m = mountStudio(/*withProxies=*/true);
  const Drive studio = standIn().sampleDrive();
  const std::int64_t cacheBefore = 6;
  run(m.refreshCacheSize());
  ASSERT_GE(m.cacheBytes(), cacheBefore);
  revoke(m, studio.id);

  EXPECT_TRUE(m.connectedMounts().empty());
  EXPECT_TRUE(m.connectedProxyMounts().empty());
  EXPECT_TRUE(mountsUnder(home().string()).empty()) << "both volumes went, proxies first";
  EXPECT_EQ(m.drives(), (std::vector<Drive>{archiveDrive()}));
  ASSERT_TRUE(m.refreshAlert());
  EXPECT_EQ(*m.refreshAlert(),
            (StorageAlert{"Drive access was revoked",
                          appDisplayName() + " disconnected it to protect its contents.",
                          std::nullopt, std::nullopt}));
  EXPECT_FALSE(fs::exists(blocks(studio.id)));
  EXPECT_LT(m.cacheBytes(), cacheBefore);
  EXPECT_EQ(logged("drive_revocation_unmounted"), 1u);

  // Later passes leave it alone: one attempt, one alert.
  m.setConnectedMounts({{studio.id, "Studio"}});  // as if it were mounted again
  run(m.refresh());
  run(m.refresh());
  EXPECT_EQ(logged("drive_revocation_unmounted"), 1u);
  EXPECT_EQ(logged("drive_revocation_unmount_failed"), 0u);
}

// A file open in the folder keeps the volume: the alert says it is still
// mounted, it becomes a row to turn off, and its blocks stay.
TEST_F(AppModelRevokedDrivesTest, AVolumeKeptBusyStaysWithItsBlocks) {
  AppModel& m = mountStudio(/*withProxies=*/false);
  const Drive studio = standIn().sampleDrive();
  {
    std::ifstream open(mountPoint("Studio") / "Welcome.txt");
    ASSERT_TRUE(open.is_open());
    revoke(m, studio.id);

    ASSERT_TRUE(m.refreshAlert());
    EXPECT_EQ(m.refreshAlert()->title, "Drive access was revoked, but the volume is still mounted");
    EXPECT_EQ(m.refreshAlert()->detail, "Close files using the Drive, then disconnect it.");
    EXPECT_NE(m.refreshAlert()->technical.value_or("").find("busy"), std::string::npos);
    EXPECT_TRUE(mounted("Studio", studio.id));
    EXPECT_TRUE(m.connectedMounts().empty());
    EXPECT_EQ(m.unauthorizedMounts(), (std::vector<std::string>{"Studio"}));
    EXPECT_TRUE(fs::exists(blocks(studio.id) / "0.block"));
    EXPECT_EQ(logged("drive_revocation_unmount_failed"), 1u);

    // No later pass tries again.
    run(m.refresh());
    EXPECT_EQ(logged("drive_revocation_unmount_failed"), 1u);
  }
  // Closed, the user turns the row off.
  run(m.disconnectMount("Studio"));
  EXPECT_TRUE(mountsUnder(home().string()).empty());
  EXPECT_TRUE(m.unauthorizedMounts().empty());
}

// A Drive revoked but not mounted is not touched; nor is one whose only
// mounted volume is its proxies volume.
TEST_F(AppModelRevokedDrivesTest, NothingHappensUnlessTheDriveIsMounted) {
  AppModel& m = makeMountedModel();
  const Drive studio = standIn().sampleDrive();
  m.setDrives({studio});
  m.setConnectedProxyMounts({{studio.id, "Studio (Proxies)"}});
  run(m.disconnectRevokedDrives(studio.id));
  EXPECT_EQ(m.drives(), (std::vector<Drive>{studio}));
  EXPECT_TRUE(m.revocationUnmountAttemptedDriveIds().empty());
  EXPECT_FALSE(m.refreshAlert());
  EXPECT_EQ(m.connectedProxyMounts().size(), 1u);
}

}  // namespace
}  // namespace varnel::mount_test
