// A copy of the daemon's mount in another mount namespace (a container or a
// sandbox started while it was mounted) must not keep the daemon serving
// once its mount is gone from the namespace it was mounted in, and the end
// of a daemon whose mount is gone must leave alone whatever is mounted at
// the folder by then. Each case runs for root (libfuse mounts) and for a
// user who is not root (fusermount3 mounts).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/platform/fskit/MountHelperRun.h"
#include "tests/platform/fskit/MountNamespaceCopy.h"

namespace varnel::testing {
namespace {

// Whether `pid` still runs: a zombie nobody reaped yet serves nothing.
bool stillRuns(pid_t pid) {
  if (!processAlive(pid)) return false;
  const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t end = stat.rfind(") ");
  return end == std::string::npos || end + 2 >= stat.size() || stat[end + 2] != 'Z';
}

class MountHelperNamespace : public MountHelperRun {
 protected:
  // Makes the cases that follow run as a user who is not root; false (the
  // reason reported) when there is none.
  bool becomeUser() {
    std::string why;
    user_ = testing_support::unprivilegedUser(why);
    if (!user_) {
      std::printf("cases for a user who is not root not run: %s\n", why.c_str());
      return false;
    }
    user_->own(dir_.path());
    return true;
  }

  // "fusermount3 -u" of the mount point by whoever mounted it.
  bool unmountWithTool() const {
    const std::string command = "fusermount3 -u " + mountPoint_;
    if (user_) return user_->shell(command).succeeded;
    return std::system(command.c_str()) == 0;
  }

  // A file of the mount, read by whoever mounted it (root may not look
  // into a user's mount).
  std::string readMounted(const std::string& name) const {
    const std::string path = mountPoint_ + "/" + name;
    return user_ ? user_->shell("cat " + path).output : slurp(path);
  }

  // Serves "drive.memvol" holding `contents`; the daemon's pid, 0 after a
  // failure (reported).
  pid_t serve(const std::string& contents) {
    ::unlink(pidFile_.c_str());
    const Result result = runHelper("drive.memvol", contents);
    EXPECT_EQ(result.status, 0) << result.errorOutput;
    const pid_t daemon = daemonPid();
    if (result.status != 0 || !stillRuns(daemon)) return 0;
    // Only root's own mount can hang root's reads.
    if (!user_) guardMount();
    return daemon;
  }

  // Runs `body` for root's mounts, then for a user's.
  template <typename Body>
  void forRootAndUser(const Body& body) {
    {
      SCOPED_TRACE("mounted by root");
      body();
    }
    if (HasFatalFailure() || !becomeUser()) return;
    SCOPED_TRACE("mounted by a user who is not root");
    body();
  }
};

TEST_F(MountHelperNamespace, TheDaemonEndsOnceItsMountIsGoneThoughACopyLivesElsewhere) {
  forRootAndUser([&] {
    const pid_t daemon = serve("served before");
    ASSERT_NE(daemon, 0);
    const MountNamespaceCopy copy;
    ASSERT_TRUE(copy.ready()) << "no namespace could be made";
    // Root may look into its own mount's copy, never into a user's.
    if (!user_) {
      ASSERT_EQ(slurp(copy.inside(mountPoint_ + "/hello.txt")), "served before");
    }

    const auto unmounted = std::chrono::steady_clock::now();
    ASSERT_TRUE(unmountWithTool());
    EXPECT_TRUE(eventually([&] { return !stillRuns(daemon); }))
        << "the daemon serves the copy on; its log:\n"
        << slurp(logFile_);
    const auto tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - unmounted)
                            .count();
    std::printf("from fusermount3 -u to the daemon's exit: %lld ms\n",
                static_cast<long long>(tookMs));
    RecordProperty(user_ ? "userExitMs" : "rootExitMs", static_cast<int>(tookMs));
    EXPECT_NE(slurp(logFile_).find("unloaded unmounted=1 deactivated=1"), std::string::npos)
        << slurp(logFile_);
    // The copy's connection ended with the daemon (a stat may still be
    // answered from the kernel's cache for a moment).
    if (!user_) {
      EXPECT_TRUE(eventually([&] { return copy.statInside(mountPoint_) == ENOTCONN; }))
          << std::strerror(copy.statInside(mountPoint_));
    }

    const pid_t again = serve("served again");
    ASSERT_NE(again, 0);
    EXPECT_EQ(readMounted("hello.txt"), "served again");
    ASSERT_TRUE(unmountWithTool());
    EXPECT_TRUE(eventually([&] { return !stillRuns(again); }));
  });
}

// The daemon is held once it found its mount gone, and another mount is
// made at the folder meanwhile: the daemon's end leaves that one mounted.
TEST_F(MountHelperNamespace, ADaemonWhoseMountIsGoneLeavesTheNextMountInPlace) {
  const std::string hold = dir_.path() + "/hold";
  forRootAndUser([&] {
    ::unlink(hold.c_str());
    ::unlink((hold + ".reached").c_str());
    ASSERT_EQ(::setenv("VARNEL_TEST_HOLD_WHEN_GONE", hold.c_str(), 1), 0);
    const pid_t first = serve("first");
    ::unsetenv("VARNEL_TEST_HOLD_WHEN_GONE");
    ASSERT_NE(first, 0);
    const MountNamespaceCopy copy;
    ASSERT_TRUE(copy.ready()) << "no namespace could be made";

    ASSERT_TRUE(unmountWithTool());
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(hold + ".reached"); }))
        << "the daemon never found its mount gone; its log:\n"
        << slurp(logFile_);
    const pid_t next = serve("next");
    std::ofstream(hold).close();
    ASSERT_NE(next, 0);
    EXPECT_TRUE(eventually([&] { return !stillRuns(first); })) << "the first daemon serves on";

    EXPECT_TRUE(listedAsMounted());
    EXPECT_EQ(readMounted("hello.txt"), "next");
    EXPECT_TRUE(stillRuns(next));
    ASSERT_TRUE(unmountWithTool());
    EXPECT_TRUE(eventually([&] { return !stillRuns(next); }));
  });
}

}  // namespace
}  // namespace varnel::testing
