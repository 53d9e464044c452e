// Reconciling the model's picture with real mounts of the stand-in's
// Drives: a listed Drive found mounted, one of ours outside the mount root
// unmounted, a volume whose Drive is no longer listed offered as a row to
// turn off, and a home folder reached through a symbolic link.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "Varnel/Model/SystemTool.h"
#include "tests/Varnel/Model/MountedModelFixture.h"

namespace varnel::mount_test {
namespace {

using Kind = MountDescriptor::Kind;
using Map = AppModel::MountMap;

class AppModelReconciliationTest : public MountedModelFixture {};

TEST_F(AppModelReconciliationTest, RebuildsThePictureFromRealMounts) {
  const VolumeMounter mounter = standIn().mounter();
  const Drive studio = standIn().sampleDrive();
  const Drive archive = archiveDrive();
  // Mounted by someone else (another copy, or before a relaunch).
  ASSERT_EQ(mounter.mountDetached(studio, Kind::drive, {}).get(), "Studio");
  ASSERT_EQ(mounter.mountDetached(archive, Kind::drive, {}).get(), "Archive");
  // Studio's proxies descriptor, mounted by hand outside the mount root.
  const fs::path outside = home() / "elsewhere" / "Studio (Proxies)";
  fs::create_directories(outside);
  const MountDescriptorPaths proxies =
      writeMountDescriptor(mounter.places(), studio, Kind::proxies, {});
  runSystemTool(mounter.tools().mountHelper, {proxies.descriptorFile.string(), outside.string()});
  ASSERT_EQ(mountsUnder(home().string()).size(), 3u);

  AppModel& m = makeMountedModel();
  QSignalSpy unauthorizedChanges(&m, &AppModel::unauthorizedMountsChanged);
  // The account lists Studio only: Archive's volume is no longer authorized.
  m.reconcileMounts({studio});
  EXPECT_EQ(m.connectedMounts(), (Map{{studio.id, "Studio"}}));
  EXPECT_TRUE(m.connectedProxyMounts().empty()) << "a volume outside the root is not connected";
  EXPECT_EQ(m.unauthorizedMounts(), (std::vector<std::string>{"Archive"}));
  EXPECT_TRUE(m.hasConnectedDrive());
  EXPECT_EQ(mountsUnder(home().string()), (std::vector<std::string>{mountPoint("Archive").string(),
                                                                    mountPoint("Studio").string()}))
      << "the stale volume went, the others stay";
  EXPECT_EQ(logged("stale_mount_unmounted"), 1u);
  EXPECT_EQ(unauthorizedChanges.count(), 1);

  // Nothing changed: nobody is told anything.
  QSignalSpy mountsChanges(&m, &AppModel::connectedMountsChanged);
  m.reconcileMounts({studio});
  EXPECT_EQ(mountsChanges.count(), 0);
  EXPECT_EQ(unauthorizedChanges.count(), 1);

  // The row's "Turn Off".
  m.setActionAlert(StorageAlert{"earlier", "", std::nullopt, std::nullopt});
  run(m.disconnectMount("Archive"));
  EXPECT_TRUE(m.unauthorizedMounts().empty());
  EXPECT_FALSE(m.actionAlert());
  EXPECT_FALSE(mounted("Archive", archive.id));
  EXPECT_EQ(m.activeOperations(), 0);
  // Again, now that nothing is mounted there: the alert is the action's.
  m.setUnauthorizedMounts({"Archive", "Archive"});
  run(m.disconnectMount("Archive"));
  ASSERT_TRUE(m.actionAlert());
  EXPECT_EQ(m.actionAlert()->title, "Couldn't turn off Archive");
  EXPECT_EQ(m.unauthorizedMounts(), (std::vector<std::string>{"Archive", "Archive"}));
  EXPECT_TRUE(m.driveAlerts().empty());
  EXPECT_EQ(m.activeOperations(), 0);

  // With an empty list every volume with a descriptor is unauthorized.
  m.reconcileMounts({});
  EXPECT_TRUE(m.connectedMounts().empty());
  EXPECT_EQ(m.unauthorizedMounts(), (std::vector<std::string>{"Studio"}));
  run(m.disconnectMount("Studio"));
  EXPECT_TRUE(mountsUnder(home().string()).empty());
}

// A home folder reached through a symbolic link: the kernel lists the real
// path, and the model still finds its volume instead of unmounting it as
// stale on every pass.
TEST_F(AppModelReconciliationTest, AHomeReachedThroughALinkKeepsItsVolumes) {
  const fs::path real = home() / "real-home";
  const fs::path linked = home() / "linked-home";
  fs::create_directories(real);
  fs::create_directory_symlink(real, linked);
  AppModel::Environment e = mountEnvironment();
  e.homeDirectory = linked;
  AppModel& m = makeModel(std::move(e));
  const Drive studio = standIn().sampleDrive();
  m.setDrives({studio});
  run(m.connect(studio));
  ASSERT_EQ(m.connectedMounts(), (Map{{studio.id, "Studio"}}));
  ASSERT_EQ(mountsUnder(home().string()),
            (std::vector<std::string>{(real / "Varnel" / "Studio").string()}));

  for (int pass = 0; pass < 2; ++pass) m.reconcileMounts({studio});
  EXPECT_EQ(m.connectedMounts(), (Map{{studio.id, "Studio"}}));
  EXPECT_EQ(mountsUnder(home().string()).size(), 1u);
  EXPECT_EQ(logged("stale_mount_unmounted"), 0u);
  run(m.disconnect(studio.id));
  EXPECT_TRUE(mountsUnder(home().string()).empty());
}

}  // namespace
}  // namespace varnel::mount_test
