// The kernel mount made through fusermount3 (the path of a user who is not
// root; the tool serves root too) with nothing serving it: only the mount
// table and the FUSE device are looked at, never the folder, which would
// wait for a daemon that is not there.
#include "platform/fskit/FusermountTool.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Shared/Base/Error.h"
#include "tests/platform/fskit/MountFixture.h"

namespace varnel::testing {
namespace {

constexpr const char* kOptions = "rw,nosuid,nodev,fsname=varnel-test,subtype=varneltest";

struct TableEntry {
  dev_t device = 0;
  std::string type;
};

// The FUSE mounts at `mountPoint` in this process's mount table, the
// topmost last.
std::vector<TableEntry> fuseMountsAt(const std::string& mountPoint) {
  std::vector<TableEntry> found;
  std::ifstream table("/proc/self/mountinfo");
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string id, parent, numbers, root, point, field;
    fields >> id >> parent >> numbers >> root >> point;
    while (fields >> field && field != "-") {
    }
    std::string type;
    fields >> type;
    if (point != mountPoint || !type.starts_with("fuse")) continue;
    const std::size_t colon = numbers.find(':');
    found.push_back(
        {makedev(std::stoul(numbers.substr(0, colon)), std::stoul(numbers.substr(colon + 1))),
         type});
  }
  return found;
}

TEST(FusermountTool, MountsHandsOverTheDeviceAndUnmountsOnlyItsOwnMount) {
  TempDir dir;
  const int first = FusermountTool::mount(dir.path(), kOptions);
  ASSERT_GE(first, 0);
  std::vector<TableEntry> mounts = fuseMountsAt(dir.path());
  ASSERT_EQ(mounts.size(), 1u);
  const dev_t firstDevice = mounts.front().device;
  auto watchdog =
      std::make_unique<MountWatchdog>(dir.path(), firstDevice, std::chrono::seconds(60));
  EXPECT_EQ(mounts.front().type, "fuse.varneltest");
  // A program the daemon starts must not keep its connection alive.
  EXPECT_NE(::fcntl(first, F_GETFD) & FD_CLOEXEC, 0);

  // Its connection ended and it was detached, as the host does for a dead
  // daemon's mount; the Drive's next mount took the folder.
  abandonMount(dir.path(), firstDevice);
  ASSERT_TRUE(fuseMountsAt(dir.path()).empty());
  const int second = FusermountTool::mount(dir.path(), kOptions);
  ASSERT_GE(second, 0);
  mounts = fuseMountsAt(dir.path());
  ASSERT_EQ(mounts.size(), 1u);
  watchdog =
      std::make_unique<MountWatchdog>(dir.path(), mounts.front().device, std::chrono::seconds(60));
  FusermountTool::unmount(dir.path(), first);
  EXPECT_EQ(fuseMountsAt(dir.path()).size(), 1u) << "the next mount was detached";

  // Its own mount, still served: detached.
  FusermountTool::unmount(dir.path(), second);
  EXPECT_TRUE(fuseMountsAt(dir.path()).empty());
  watchdog.reset();
  ::close(first);
  ::close(second);
}

TEST(FusermountTool, AFolderItCannotMountOnIsAnErrorNamingIt) {
  TempDir dir;
  const std::string missing = dir.path() + "/missing";
  try {
    ::close(FusermountTool::mount(missing, kOptions));
    FAIL() << "mounted on a folder that does not exist";
  } catch (const PosixError& error) {
    EXPECT_NE(std::string(error.what()).find(missing), std::string::npos) << error.what();
  }
  EXPECT_TRUE(fuseMountsAt(missing).empty());
}

}  // namespace
}  // namespace varnel::testing
