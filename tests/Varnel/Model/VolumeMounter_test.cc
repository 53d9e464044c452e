// Real mounts of the stand-in's sample Drive through the mount helper:
// mounting one volume, the mount table and the reconciliation seeing it,
// the helper's refusal of a Drive it already serves, and unmounting with
// fusermount3, busy or not.
#include "Varnel/Model/VolumeMounter.h"

#include <gtest/gtest.h>

#include <fstream>

#include "Varnel/Model/MountNames.h"
#include "Varnel/Model/MountReconciliation.h"
#include "Varnel/Model/SystemTool.h"
#include "tests/Varnel/Model/MountedStandIn.h"

namespace varnel::mount_test {
namespace {

using Kind = MountDescriptor::Kind;

std::string failureText(std::future<void> run) {
  try {
    run.get();
  } catch (const SystemToolError& e) {
    return e.description();
  } catch (const std::exception& e) {
    return std::string("not the tool's error: ") + e.what();
  }
  return "succeeded";
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

TEST(VolumeMounter, MountsRefusesASecondMountAndUnmounts) {
  MountedStandIn standIn;
  const VolumeMounter mounter = standIn.mounter();
  const Drive drive = standIn.sampleDrive();
  const std::string resource = descriptorFileName(drive.id, Kind::drive);
  const fs::path mountPoint = fs::path(standIn.home()) / "Varnel" / "Studio";

  std::future<std::string> mounting = mounter.mountDetached(drive, Kind::drive, {});
  // A real future a waiter can poll, not one that runs when asked.
  EXPECT_NE(mounting.wait_for(std::chrono::seconds(0)), std::future_status::deferred);
  ASSERT_EQ(mounting.get(), "Studio");
  EXPECT_TRUE(fs::exists(mountPoint / "Welcome.txt"));
  EXPECT_TRUE(mounter.isVolumeMounted("Studio", resource));
  EXPECT_FALSE(mounter.isVolumeMounted("Studio", descriptorFileName(drive.id, Kind::proxies)));
  // The table names the descriptor, spaces in its folder's name and all.
  const std::vector<MountTableEntry> table = *readMountTable();
  const auto entry = std::find_if(table.begin(), table.end(), [&](const MountTableEntry& e) {
    return e.mountPoint == mountPoint.string();
  });
  ASSERT_NE(entry, table.end());
  EXPECT_EQ(entry->fileSystemType, "fuse.twstorage");
  EXPECT_EQ(entry->source, (mounter.places().descriptorDirectory() / resource).string());

  // Listed, the Drive is connected and its mount kept; unlisted, it is a
  // volume no longer authorized, still kept. (Mounts of other tests
  // elsewhere on this machine may show up as stale; none under this home.)
  for (bool listed : {true, false}) {
    SCOPED_TRACE(listed);
    const MountReconciliation plan = reconcileMounts(currentReconciliationInputs(
        mounter.places(), listed ? std::vector<Drive>{drive} : std::vector<Drive>{}, {}));
    using Map = std::map<std::string, std::string>;
    const Map expected = listed ? Map{{drive.id, "Studio"}} : Map{};
    EXPECT_EQ(plan.connectedMounts, expected);
    EXPECT_EQ(plan.unauthorizedMounts,
              listed ? std::vector<std::string>{} : std::vector<std::string>{"Studio"});
    for (const std::string& stale : plan.staleMountPoints) {
      EXPECT_FALSE(stale.starts_with(standIn.home() + "/")) << stale;
    }
  }

  // One daemon per Drive: the helper refuses, in words the alert knows.
  std::future<std::string> again = mounter.mountDetached(drive, Kind::drive, {});
  const std::string refusal = failureText(std::async(std::launch::deferred, [&] { again.get(); }));
  EXPECT_NE(refusal.find("Final mount step ended with error"), std::string::npos) << refusal;
  EXPECT_NE(refusal.find("File exists"), std::string::npos) << refusal;
  EXPECT_TRUE(mountHelperSaysAlreadyMounted(refusal));
  EXPECT_TRUE(mounter.isVolumeMounted("Studio", resource));

  // A file open in the volume keeps it mounted; the tool says why.
  {
    std::ifstream open(mountPoint / "Welcome.txt");
    ASSERT_TRUE(open.is_open());
    const std::string busy = failureText(mounter.unmountDetached("Studio"));
    EXPECT_NE(busy.find("busy"), std::string::npos) << busy;
    EXPECT_NE(busy.find(mountPoint.string()), std::string::npos) << busy;
    EXPECT_FALSE(mountHelperSaysAlreadyMounted(busy));
    EXPECT_TRUE(mounter.isVolumeMounted("Studio", resource));
  }
  EXPECT_EQ(failureText(mounter.unmountDetached("Studio")), "succeeded");
  EXPECT_FALSE(mounter.isVolumeMounted("Studio", resource));
  EXPECT_TRUE(reconcileMounts(currentReconciliationInputs(mounter.places(), {drive}, {}))
                  .connectedMounts.empty());
  // Unmounting what is no longer mounted is the tool's failure too.
  EXPECT_NE(failureText(mounter.unmountDetached("Studio")), "succeeded");
}

// A home folder reached through a symbolic link: the kernel lists the real
// path, and the mount under it is still recognized and never stale.
TEST(VolumeMounter, AMountUnderALinkedHomeIsRecognized) {
  MountedStandIn standIn;
  const fs::path real = fs::path(standIn.home()) / "real-home";
  const fs::path linked = fs::path(standIn.home()) / "linked-home";
  fs::create_directories(real);
  fs::create_directory_symlink(real, linked);
  const VolumeMounter mounter(MountPlaces(linked, "Varnel", standIn.places().descriptorDirectory()),
                              standIn.mounter().tools());
  const Drive drive = standIn.sampleDrive();

  ASSERT_EQ(mounter.mountDetached(drive, Kind::drive, {}).get(), "Studio");
  EXPECT_TRUE(mounter.isVolumeMounted("Studio", descriptorFileName(drive.id, Kind::drive)));
  MountReconciliationInputs inputs = currentReconciliationInputs(mounter.places(), {drive}, {});
  MountReconciliation plan = reconcileMounts(inputs);
  EXPECT_EQ(plan.connectedMounts, (std::map<std::string, std::string>{{drive.id, "Studio"}}));
  EXPECT_FALSE(contains(plan.staleMountPoints, (real / "Varnel" / "Studio").string()));
  // Compared by the linked path, the same mount would look stale.
  inputs.realMountRoot = (linked / "Varnel").string();
  plan = reconcileMounts(inputs);
  EXPECT_TRUE(plan.connectedMounts.empty());
  EXPECT_TRUE(contains(plan.staleMountPoints, (real / "Varnel" / "Studio").string()));

  // A stale mount point is unmounted by its path.
  mounter.unmountMountPoint(real / "Varnel" / "Studio");
  EXPECT_FALSE(mounter.isVolumeMounted("Studio", descriptorFileName(drive.id, Kind::drive)));
}

// The stale volumes of a real table are unmounted by their paths: one of
// ours outside the root, and one under it that nothing explains any more
// (its Drive unlisted, its descriptor gone).
TEST(VolumeMounter, StaleVolumesOfARealTableAreUnmounted) {
  MountedStandIn standIn;
  const VolumeMounter mounter = standIn.mounter();
  const Drive studio = standIn.sampleDrive();
  const Drive archive =
      *standIn.service().model().driveTree().drive(standIn.sample().readOnlyDriveId);
  const fs::path outside = fs::path(standIn.home()) / "elsewhere" / "Studio";
  fs::create_directories(outside);
  const MountDescriptorPaths paths =
      writeMountDescriptor(mounter.places(), studio, Kind::drive, {});
  runSystemTool(mounter.tools().mountHelper, {paths.descriptorFile.string(), outside.string()});
  ASSERT_EQ(mounter.mountDetached(archive, Kind::drive, {}).get(), "Archive");
  fs::remove(mounter.places().descriptorDirectory() / descriptorFileName(archive.id, Kind::drive));

  // Only this test's own mounts: the machine may be running others.
  MountReconciliationInputs inputs = currentReconciliationInputs(mounter.places(), {studio}, {});
  std::erase_if(inputs.table, [&](const MountTableEntry& e) {
    return !e.mountPoint.starts_with(standIn.home() + "/");
  });
  const MountReconciliation plan = reconcileMounts(inputs);
  EXPECT_TRUE(plan.connectedMounts.empty()) << "a Drive mounted outside the root is not connected";
  EXPECT_TRUE(plan.unauthorizedMounts.empty());
  const std::string archivePoint = standIn.home() + "/Varnel/Archive";
  EXPECT_EQ(plan.staleMountPoints, (std::vector<std::string>{outside.string(), archivePoint}));
  for (const std::string& stale : plan.staleMountPoints) mounter.unmountMountPoint(stale);
  EXPECT_TRUE(mountsUnder(standIn.home()).empty());
}

TEST(MountTools, ForThisProcess) {
  // No helper path in this build's bundle information: the one beside the
  // running executable; fusermount3 from the PATH.
  const MountTools tools = MountTools::forCurrentProcess();
  EXPECT_EQ(fs::path(tools.mountHelper),
            fs::read_symlink("/proc/self/exe").parent_path() / "mount.twstorage");
  EXPECT_TRUE(tools.unmountTool.ends_with("/fusermount3")) << tools.unmountTool;
  EXPECT_TRUE(fs::equivalent(tools.unmountTool, "/usr/bin/fusermount3"));
  const ToolCommand unmount = unmountCommand(tools, "/home/u/Varnel/My Drive");
  EXPECT_EQ(unmount.arguments, (std::vector<std::string>{"-u", "/home/u/Varnel/My Drive"}));
}

}  // namespace
}  // namespace varnel::mount_test
