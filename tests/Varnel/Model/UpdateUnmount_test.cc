// Turning every volume off for an update, with an unmount tool that keeps
// fusermount3's rules (status and error text) and refuses busy folders; and
// the lists the updater and the remount after it work from.
#include "Varnel/Model/UpdateUnmount.h"

#include <gtest/gtest.h>

#include "Shared/Base/FileUtil.h"
#include "Varnel/Model/SystemTool.h"
#include "tests/Shared/Replica/ReplicaTestSupport.h"

namespace varnel::update_unmount_test {
namespace {

namespace fs = std::filesystem;
using Kind = MountDescriptor::Kind;
using Map = std::map<std::string, std::string>;

// Builds a Drive whose two name fields both hold `name`, with edit permission, so tests can check
// which name the lists show.
Drive drive(const std::string& id, const std::string& name) {
  return Drive{id, "org_x", name, name, DrivePermission::edit};
}

class UpdateUnmountTest : public ::testing::Test {
 protected:
  UpdateUnmountTest() {
    writeFileAtomically(
        tool_,
        "#!/bin/sh\n"
        "echo \"$1 $2\" >> '" +
            log_.string() +
            "'\n"
            "case \"$2\" in *busy*)\n"
            "  echo \"fusermount3: failed to unmount $2: Device or resource busy\" >&2\n"
            "  exit 1;;\n"
            "esac\n",
        0755);
  }
  // Splits the log into lines. Only text ended by a line break counts, and a missing log gives no
  // lines.
  std::vector<std::string> calls() const {
    std::vector<std::string> lines;
    std::string text = readWholeFile(log_).value_or("");
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
         start = end + 1) {
      lines.push_back(text.substr(start, end - start));
    }
    return lines;
  }

  // Declared before tool_, log_ and mounter_ because their initializers read dir_.path().
  testing_support::TempDir dir_;
  fs::path tool_ = dir_.path() / "fusermount3";
  fs::path log_ = dir_.path() / "calls";
  // The mount root is dir_/Varnel and descriptors live in dir_/drives. The helper path leads to no
  // file, so only the unmount tool can run here.
  VolumeMounter mounter_{MountPlaces(dir_.path(), "Varnel", dir_.path() / "drives"),
                         MountTools{"/nonexistent/mount.twstorage", tool_.string()}};
};

// Proxies go first, then Drives, then unauthorized names. Each map is walked in key order, and a
// busy failure does not stop the volumes after it.
TEST_F(UpdateUnmountTest, ProxiesFirstThenDrivesThenUnauthorizedAndFailuresGoOn) {
  const std::string root = (dir_.path() / "Varnel").string();
  const UpdateUnmountOutcome outcome = unmountAllForUpdate(
      mounter_, Map{{"drv_b", "Beta (Proxies)"}, {"drv_a", "busy Alpha (Proxies)"}},
      Map{{"drv_a", "Alpha"}, {"drv_b", "busy Beta"}}, {"busy Old", "Gone"});
  EXPECT_EQ(calls(), (std::vector<std::string>{
                         "-u " + root + "/busy Alpha (Proxies)", "-u " + root + "/Beta (Proxies)",
                         "-u " + root + "/Alpha", "-u " + root + "/busy Beta",
                         "-u " + root + "/busy Old", "-u " + root + "/Gone"}));
  // Only proxies and Drives get records. The two unauthorized names are not counted here.
  ASSERT_EQ(outcome.records.size(), 4u);
  const std::vector<MountEntry> expected = {{Kind::proxies, "drv_a", "busy Alpha (Proxies)"},
                                            {Kind::proxies, "drv_b", "Beta (Proxies)"},
                                            {Kind::drive, "drv_a", "Alpha"},
                                            {Kind::drive, "drv_b", "busy Beta"}};
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(outcome.records[i].volume, expected[i]);
    // An error is set exactly on the records whose mount name starts with "busy".
    EXPECT_EQ(outcome.records[i].error != nullptr, expected[i].mountName.starts_with("busy"));
  }
  try {
    std::rethrow_exception(outcome.records[0].error);
  } catch (const SystemToolError& e) {
    // The tool's standard error arrives as the description, line break kept.
    EXPECT_EQ(e.description(), "fusermount3: failed to unmount " + root +
                                   "/busy Alpha (Proxies): Device or resource busy\n");
  }
  // "busy Old" failed, so only "Gone" is listed.
  EXPECT_EQ(outcome.unmountedUnauthorized, (std::vector<std::string>{"Gone"}));
  // Only what went down comes back after the update.
  EXPECT_EQ(remountIdentifiers(outcome.records),
            (std::vector<std::string>{"drv_b#proxies", "drv_a"}));
}

TEST_F(UpdateUnmountTest, NothingMountedRunsNoTool) {
  const UpdateUnmountOutcome outcome = unmountAllForUpdate(mounter_, {}, {}, {});
  EXPECT_TRUE(outcome.records.empty());
  EXPECT_TRUE(calls().empty());
}

// A plain file where the mount root should be stops every Drive with a PosixError. Unauthorized
// names are not attempted, and no tool runs.
TEST_F(UpdateUnmountTest, AMountRootThatCannotBeMadeFailsEveryVolume) {
  writeFileAtomically(dir_.path() / "Varnel", "in the way");
  const UpdateUnmountOutcome outcome =
      unmountAllForUpdate(mounter_, {}, Map{{"drv_a", "Alpha"}}, {"Gone"});
  ASSERT_EQ(outcome.records.size(), 1u);
  EXPECT_THROW(std::rethrow_exception(outcome.records[0].error), PosixError);
  EXPECT_TRUE(outcome.unmountedUnauthorized.empty());
  EXPECT_TRUE(calls().empty());
}

TEST(UpdateUnmount, MountedDrivesForUpdate) {
  const std::vector<Drive> drives = {drive("drv_a", "Alpha Drive"), drive("drv_b", "Beta Drive")};
  // Proxies come first, sorted by mount name in byte order, so "B" precedes "a". Drive drv_b shows
  // its Drive name "Beta Drive" rather than its mount name, while drv_z, which is not in the list,
  // keeps "Zeta folder". Unauthorized names follow in the given order.
  EXPECT_EQ(mountedDrivesForUpdate(
                Map{{"drv_a", "b (Proxies)"}, {"drv_b", "B (Proxies)"}, {"drv_c", "a (Proxies)"}},
                Map{{"drv_b", "Beta"}, {"drv_z", "Zeta folder"}}, drives, {"Old", "Older"}),
            (std::vector<std::string>{"B (Proxies)", "a (Proxies)", "b (Proxies)", "Beta Drive",
                                      "Zeta folder", "Old", "Older"}));
  EXPECT_TRUE(mountedDrivesForUpdate({}, {}, drives, {}).empty());
  // Entries come out in Drive id order, whatever the map's insertion order.
  EXPECT_EQ(
      mountEntries(Map{{"drv_b", "B"}, {"drv_a", "A"}}, Kind::proxies),
      (std::vector<MountEntry>{{Kind::proxies, "drv_a", "A"}, {Kind::proxies, "drv_b", "B"}}));
}

TEST(UpdateUnmount, RemountPlan) {
  const std::vector<Drive> drives = {drive("drv_a", "A"), drive("drv_b", "B"), drive("drv_c", "C")};
  // Names with "#proxies" go to the proxies list and others to the Drives list, and unknown ids
  // such as drv_gone are dropped. Each list follows the order of `drives`, so drv_a comes before
  // drv_c in proxies.
  const RemountPlan plan = remountPlan(
      {"drv_c#proxies", "drv_b", "drv_gone", "drv_gone#proxies", "drv_a#proxies", "drv_c"}, drives);
  EXPECT_EQ(plan.drives, (std::vector<Drive>{drives[1], drives[2]}));
  EXPECT_EQ(plan.proxies, (std::vector<Drive>{drives[0], drives[2]}));
  const RemountPlan none = remountPlan({}, drives);
  EXPECT_TRUE(none.drives.empty() && none.proxies.empty());
}

}  // namespace
}  // namespace varnel::update_unmount_test
