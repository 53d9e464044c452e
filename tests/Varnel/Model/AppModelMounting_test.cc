// Turning the stand-in's Drives on and off through the model with the real
// mount helper and fusermount3: where the volume lands and what describes
// it, a volume kept busy by an open file, a Drive that is already mounted,
// proxies volumes and their switch, and the extension check.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

#include "Shared/Base/JsonFields.h"
#include "tests/Varnel/Model/GatedMountTools.h"
#include "tests/Varnel/Model/MountedModelFixture.h"

namespace varnel::mount_test {
namespace {

using Kind = MountDescriptor::Kind;
using Map = AppModel::MountMap;

class AppModelMountingTest : public MountedModelFixture {
 protected:
  // A model whose tools are `gated`, with time-outs that leave a real
  // mount and unmount of the stand-in's Drive ample time on a loaded
  // machine (a stuck tool is waited for that long), the sample Drive
  // listed.
  AppModel& modelWithStudio(const GatedMountTools& gated) {
    AppModel::Environment e = mountEnvironment();
    e.mountTools = gated.tools(std::chrono::seconds(10), std::chrono::seconds(5));
    AppModel& m = makeModel(std::move(e));
    m.setDrives({standIn().sampleDrive()});
    return m;
  }
};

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

// A daemon of the Drive still runs where the model does not look (mounted
// from the Drive's descriptor on another folder): the turn-on is refused
// by the Drive's lock, and the alert says that an earlier mount still
// serves it, naming the process in its details, never another Varnel app.
TEST_F(AppModelMountingTest, TurningOnADriveAnEarlierMountStillServes) {
  AppModel& m = makeMountedModel();
  const Drive studio = standIn().sampleDrive();
  m.setDrives({studio});
  run(m.connect(studio));
  ASSERT_TRUE(mounted("Studio", studio.id));
  run(m.disconnect(studio.id));
  ASSERT_FALSE(mounted("Studio", studio.id));
  const fs::path elsewhere = home() / "Elsewhere";
  fs::create_directories(elsewhere);
  const std::string helper = std::string(VARNEL_MOUNT_HELPER) + " '" +
                             descriptorFile(studio.id + ".twdrive").string() + "' '" +
                             elsewhere.string() + "'";
  ASSERT_EQ(std::system(helper.c_str()), 0) << helper;

  run(m.connect(studio));
  ASSERT_TRUE(m.driveAlerts().contains(studio.id));
  const StorageAlert& alert = m.driveAlerts().at(studio.id);
  EXPECT_EQ(alert.title, "Studio is still being served by an earlier mount");
  EXPECT_EQ(alert.detail,
            "A process that served it before is still running (Details say which). Wait for it "
            "to end, or end it, then turn Studio on again.");
  ASSERT_TRUE(alert.technical);
  EXPECT_NE(alert.technical->find("(mount.twstorage)"), std::string::npos) << *alert.technical;
  EXPECT_TRUE(m.connectedMounts().empty());
  EXPECT_FALSE(mounted("Studio", studio.id));

  // Once that daemon is gone, the Drive turns on.
  ASSERT_EQ(std::system(("fusermount3 -u '" + elsewhere.string() + "'").c_str()), 0);
  const auto deadline = std::chrono::steady_clock::now() + kWatchdog;
  while (!processesUnder(elsewhere.string()).empty() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  run(m.connect(studio));
  EXPECT_TRUE(mounted("Studio", studio.id));
  EXPECT_TRUE(m.driveAlerts().empty());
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

// A tool that never ends is stopped at its time-out: the operation fails
// with an alert that says so, nothing it left is mounted (a helper stuck
// after its mount has its mount detached), the Drive is free again, and
// the next turn of its switch works.
TEST_F(AppModelMountingTest, AToolThatNeverEndsIsStoppedAndTheSwitchWorksAgain) {
  GatedMountTools gated(home() / "tools", standIn().mounter().tools());
  AppModel& m = modelWithStudio(gated);
  const Drive studio = standIn().sampleDrive();
  const struct {
    const char* what;
    std::function<void()> hang;
    bool turningOn;
    std::string alert;
    std::string technical;
  } cases[] = {
      {"the mount helper, stuck after its mount", [&] { gated.hangAfterMounting(); }, true,
       "Couldn't turn on Studio",
       "mount-helper did not finish within 10 seconds, so it was stopped. \u00b7 code 110"},
      {"fusermount3", [&] { gated.hangUnmounts(); }, false, "Couldn't turn off Studio",
       "unmount-tool did not finish within 5 seconds, so it was stopped. \u00b7 code 110"},
  };
  const auto turn = [&](bool on) {
    if (on) {
      run(m.connect(studio, false));
    } else {
      run(m.disconnect(studio.id));
    }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    gated.passAll();
    if (!c.turningOn) turn(true);
    ASSERT_EQ(m.connectedMounts().contains(studio.id), !c.turningOn);
    c.hang();
    turn(c.turningOn);
    EXPECT_TRUE(m.busyDriveIds().empty());
    EXPECT_EQ(m.activeOperations(), 0);
    EXPECT_EQ(m.connectedMounts().contains(studio.id), !c.turningOn) << "nothing changed";
    EXPECT_EQ(mounted("Studio", studio.id), !c.turningOn);
    ASSERT_TRUE(m.driveAlerts().contains(studio.id));
    EXPECT_EQ(m.driveAlerts().at(studio.id).title, c.alert);
    EXPECT_EQ(m.driveAlerts().at(studio.id).technical, c.technical);
    EXPECT_TRUE(processesUnder((home() / "tools").string()).empty()) << "a stand-in still runs";
    // The daemon of a detached mount ends on its own.
    if (c.turningOn) {
      EXPECT_TRUE(pump([&] { return processesUnder(home().string()).empty(); }));
    }

    gated.passAll();
    turn(c.turningOn);
    EXPECT_EQ(m.connectedMounts().contains(studio.id), c.turningOn);
    EXPECT_EQ(mounted("Studio", studio.id), c.turningOn);
    EXPECT_FALSE(m.driveAlerts().contains(studio.id));
    if (c.turningOn) turn(false);
    EXPECT_TRUE(mountsUnder(home().string()).empty());
  }
}

// A turn-on whose helper fails, or is stopped at its time-out, in the
// instant it made the folder writable for its mount, never leaves the
// folder writable with nothing mounted on it: a save into it fails instead
// of landing beneath the next mount. The switch works again after.
TEST_F(AppModelMountingTest, AFailedTurnOnNeverLeavesTheFolderWritable) {
  GatedMountTools gated(home() / "tools", standIn().mounter().tools());
  AppModel& m = modelWithStudio(gated);
  const Drive studio = standIn().sampleDrive();
  const struct {
    const char* what;
    std::function<void()> fail;
    std::string alert;
  } cases[] = {
      {"the helper fails", [&] { gated.failMounts(); }, "Something went wrong turning on Studio"},
      {"the helper never ends", [&] { gated.hangMounts(); }, "Couldn't turn on Studio"},
  };
  const fs::perms readOnly = fs::perms::owner_read | fs::perms::owner_exec;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    gated.passAll();
    gated.openFolderFirst();
    c.fail();
    run(m.connect(studio, false));
    EXPECT_FALSE(mounted("Studio", studio.id));
    EXPECT_FALSE(m.connectedMounts().contains(studio.id));
    ASSERT_TRUE(m.driveAlerts().contains(studio.id));
    EXPECT_EQ(m.driveAlerts().at(studio.id).title, c.alert);
    EXPECT_EQ(fs::status(mountPoint("Studio")).permissions() & fs::perms::all, readOnly)
        << "writable with nothing mounted";

    gated.passAll();
    run(m.connect(studio, false));
    EXPECT_TRUE(mounted("Studio", studio.id));
    EXPECT_FALSE(m.driveAlerts().contains(studio.id));
    run(m.disconnect(studio.id));
    EXPECT_TRUE(mountsUnder(home().string()).empty());
  }
}

}  // namespace
}  // namespace varnel::mount_test
