// Turning the stand-in's Drives on and off through the model with the real
// mount helper and fusermount3: where the volume lands and what describes
// it, a volume kept busy by an open file, a Drive that is already mounted,
// proxies volumes and their switch, and the extension check.
#include <gtest/gtest.h>

#include <fstream>

#include "Shared/Base/JsonFields.h"
#include "tests/Varnel/Model/MountedModelFixture.h"

namespace varnel::mount_test {
namespace {

using Kind = MountDescriptor::Kind;
using Map = AppModel::MountMap;

class AppModelMountingTest : public MountedModelFixture {};

TEST_F(AppModelMountingTest, TurningADriveOnAndOff) {
  AppModel& m = makeMountedModel();
  run(m.refreshExtension());
  EXPECT_TRUE(m.extensionRegistered()) << "helper, /dev/fuse and fusermount3 are all there";
  EXPECT_TRUE(m.otherInstalledCopies().empty());

  const Drive studio = standIn().sampleDrive();
  m.setDrives({studio});
  EXPECT_FALSE(m.hasConnectedDrive());
  run(m.connect(studio));

  EXPECT_EQ(m.connectedMounts(), (Map{{studio.id, "Studio"}}));
  EXPECT_TRUE(m.driveAlerts().empty());
  EXPECT_TRUE(m.busyDriveIds().empty());
  EXPECT_EQ(m.activeOperations(), 0);
  EXPECT_TRUE(mounted("Studio", studio.id));
  EXPECT_TRUE(fs::exists(mountPoint("Studio") / "Welcome.txt"));
  EXPECT_EQ(fs::status(home() / "Varnel").permissions() & fs::perms::all, fs::perms::owner_all);
  const Json descriptor =
      Json::parse(readWholeFile(descriptorFile(studio.id + ".twdrive")).value_or("{}"));
  EXPECT_EQ(descriptor, (Json{{"driveId", studio.id},
                              {"organizationId", studio.organizationId},
                              {"mountName", "Studio"},
                              {"permission", toText(studio.permission)},
                              {"kind", "drive"}}));
  EXPECT_TRUE(m.hasConnectedDrive());
  EXPECT_TRUE(defaults_->value("hasConnectedDrive").toBool());
  ASSERT_EQ(shownInFileManager_.size(), 1u);
  EXPECT_EQ(shownInFileManager_[0], std::make_pair(mountPoint("Studio"), false));
  EXPECT_EQ(logged("drive_connected drive="), 1u);
  m.openDriveFolder(studio.id);
  m.openMountRoot();
  m.openDriveFolder(archiveDrive().id);  // not mounted: nothing
  ASSERT_EQ(shownInFileManager_.size(), 3u);
  EXPECT_EQ(shownInFileManager_[1].first, mountPoint("Studio"));
  EXPECT_EQ(shownInFileManager_[2].first, home() / "Varnel");

  // A file open in the folder keeps the volume: the alert says so, in the
  // tool's own words, and the model still has it mounted.
  {
    std::ifstream open(mountPoint("Studio") / "Welcome.txt");
    ASSERT_TRUE(open.is_open());
    run(m.disconnect(studio.id));
    ASSERT_TRUE(m.driveAlerts().contains(studio.id));
    const StorageAlert& alert = m.driveAlerts().at(studio.id);
    EXPECT_EQ(alert.title, "Couldn't turn off Studio");
    EXPECT_NE(alert.technical.value_or("").find("busy"), std::string::npos) << *alert.technical;
    EXPECT_EQ(m.connectedMounts(), (Map{{studio.id, "Studio"}}));
    EXPECT_TRUE(mounted("Studio", studio.id));
    EXPECT_TRUE(m.busyDriveIds().empty());
    EXPECT_EQ(m.activeOperations(), 0);
    EXPECT_EQ(logged("drive_disconnect_failed"), 1u);
  }

  // Closed, the next attempt unmounts and clears the alert.
  run(m.disconnect(studio.id));
  EXPECT_TRUE(m.connectedMounts().empty());
  EXPECT_TRUE(m.driveAlerts().empty());
  EXPECT_FALSE(mounted("Studio", studio.id));
  EXPECT_TRUE(mountsUnder(home().string()).empty());
  EXPECT_EQ(logged("drive_disconnected"), 1u);
  EXPECT_EQ(m.activeOperations(), 0);
  EXPECT_TRUE(fs::exists(descriptorFile(studio.id + ".twdrive"))) << "descriptors stay";
}

// Another copy of the application (here: a model that lost track of the
// mount) turning on a Drive that is already mounted gets the helper's
// refusal as the "already mounted" alert; reconciliation finds the volume.
TEST_F(AppModelMountingTest, TurningOnAnAlreadyMountedDrive) {
  AppModel& m = makeMountedModel();
  const Drive studio = standIn().sampleDrive();
  m.setDrives({studio});
  run(m.connect(studio));
  ASSERT_TRUE(mounted("Studio", studio.id));

  m.setConnectedMounts({});
  run(m.connect(studio));
  ASSERT_TRUE(m.driveAlerts().contains(studio.id));
  const StorageAlert& alert = m.driveAlerts().at(studio.id);
  EXPECT_EQ(alert.title, "Studio is already mounted by another Varnel app");
  EXPECT_EQ(alert.detail, "Turn it off there, then turn it on here.");
  EXPECT_TRUE(m.connectedMounts().empty());
  EXPECT_TRUE(m.busyDriveIds().empty());
  EXPECT_EQ(m.activeOperations(), 0);
  EXPECT_TRUE(mounted("Studio", studio.id)) << "the first mount is untouched";
  EXPECT_EQ(logged("drive_connect_failed"), 1u);

  m.reconcileMounts({studio});
  EXPECT_EQ(m.connectedMounts(), (Map{{studio.id, "Studio"}}));
  run(m.disconnect(studio.id));
  EXPECT_TRUE(mountsUnder(home().string()).empty());
}

TEST_F(AppModelMountingTest, ProxiesVolumesAndTheirSwitch) {
  AppModel& m = makeMountedModel();
  const Drive studio = standIn().sampleDrive();
  m.setDrives({studio});
  run(m.connect(studio));
  run(m.connectProxies(studio));
  EXPECT_TRUE(m.connectedProxyMounts().empty()) << "the switch is off";
  EXPECT_TRUE(m.driveAlerts().empty());

  m.setProxyFoldersEnabled(true);
  run(m.connectProxies(studio));
  EXPECT_EQ(m.connectedProxyMounts(), (Map{{studio.id, "Studio (Proxies)"}}));
  EXPECT_TRUE(mounted("Studio (Proxies)", studio.id, Kind::proxies));
  const Json descriptor =
      Json::parse(readWholeFile(descriptorFile(studio.id + ".proxies.twdrive")).value_or("{}"));
  EXPECT_EQ(descriptor.value("kind", ""), "proxies");
  EXPECT_EQ(descriptor.value("mountName", ""), "Studio (Proxies)");
  EXPECT_EQ(logged("proxies_connected"), 1u);

  // Turning the Drive off takes the proxies volume first.
  run(m.disconnect(studio.id));
  EXPECT_TRUE(m.connectedProxyMounts().empty());
  EXPECT_TRUE(m.connectedMounts().empty());
  EXPECT_TRUE(mountsUnder(home().string()).empty());
  EXPECT_EQ(logged("proxies_disconnected"), 1u);

  // Switching off turns every proxies volume off and leaves the Drive.
  run(m.connect(studio));
  run(m.connectProxies(studio));
  ASSERT_EQ(m.connectedProxyMounts().size(), 1u);
  m.setProxyFoldersEnabled(false);
  ASSERT_TRUE(pump([&] { return m.connectedProxyMounts().empty() && m.busyDriveIds().empty(); }));
  EXPECT_FALSE(mounted("Studio (Proxies)", studio.id, Kind::proxies));
  EXPECT_TRUE(mounted("Studio", studio.id));
  EXPECT_EQ(m.activeOperations(), 0);
  run(m.disconnect(studio.id));
  EXPECT_TRUE(mountsUnder(home().string()).empty());
}

}  // namespace
}  // namespace varnel::mount_test
