#include "platform/fskit/MountHelper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/platform/fskit/MountHelperRun.h"

namespace varnel::testing {
namespace {

TEST_F(MountHelperRun, ReturnsOnceServingAndEndsAtUnmount) {
  const Result result = runHelper("drive.memvol", "served by the daemon");
  ASSERT_EQ(result.status, 0) << result.errorOutput;
  const pid_t daemon = daemonPid();
  ASSERT_TRUE(processAlive(daemon)) << "the daemon died after reporting success";
  ASSERT_TRUE(isMounted());
  guardMount();

  EXPECT_EQ(slurp(mountPoint_ + "/hello.txt"), "served by the daemon");
  std::ofstream(mountPoint_ + "/new.txt") << "written";
  EXPECT_EQ(slurp(mountPoint_ + "/new.txt"), "written");

  EXPECT_EQ(unmountFuse(mountPoint_, false), 0);
  EXPECT_TRUE(eventually([&] { return !processAlive(daemon); })) << "the daemon did not exit";
  EXPECT_FALSE(isMounted());
  EXPECT_NE(slurp(logFile_).find("unloaded unmounted=1 deactivated=1"), std::string::npos)
      << slurp(logFile_);
}

TEST_F(MountHelperRun, TerminationDeactivatesAndLeavesNothingMounted) {
  const pid_t daemon = startServing();
  ASSERT_NE(daemon, 0);

  ASSERT_EQ(::kill(daemon, SIGTERM), 0);
  EXPECT_TRUE(eventually([&] { return !processAlive(daemon); })) << "the daemon did not exit";
  EXPECT_FALSE(isMounted());
  EXPECT_NE(slurp(logFile_).find("unloaded unmounted=1 deactivated=1"), std::string::npos)
      << slurp(logFile_);
}

// close(2) returns what the daemon answers to the kernel's flush: after the
// daemon is gone, a close reports that instead of a success.
TEST_F(MountHelperRun, CloseReportsADaemonThatIsGone) {
  const pid_t daemon = startServing();
  ASSERT_NE(daemon, 0);

  int fd = ::open((mountPoint_ + "/hello.txt").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  EXPECT_EQ(::close(fd), 0) << std::strerror(errno);

  fd = ::open((mountPoint_ + "/new.txt").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  EXPECT_EQ(::write(fd, "lost", 4), 4);
  ASSERT_EQ(::kill(daemon, SIGKILL), 0);
  EXPECT_TRUE(eventually([&] { return !processAlive(daemon); })) << "the daemon did not die";
  errno = 0;
  EXPECT_EQ(::close(fd), -1);
  EXPECT_EQ(errno, ENOTCONN) << std::strerror(errno);
  ::umount2(mountPoint_.c_str(), MNT_DETACH);
}

TEST_F(MountHelperRun, FailuresExitNonZeroWithTheReasonAndMountNothing) {
  struct Case {
    const char* resourceName;
    const char* contents;
    const char* expectedText;
    int expectedStatus;  // the failure's errno
  };
  const Case cases[] = {
      {"drive.other", "x", std::strerror(ENODEV), ENODEV},
      {"drive.memvol", "fail-mount", "cannot mount the volume", EHOSTDOWN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.resourceName + std::string(" ") + c.contents);
    const Result result = runHelper(c.resourceName, c.contents);
    EXPECT_EQ(result.status, c.expectedStatus);
    EXPECT_NE(result.errorOutput.find(c.expectedText), std::string::npos) << result.errorOutput;
    EXPECT_FALSE(isMounted());
    EXPECT_EQ(daemonPid(), 0) << "no daemon should be serving";
  }
}

// A user's mount point as the host keeps it while nothing is mounted on
// it: read-only, so that a file the user saves there fails instead of
// landing beneath the next mount. fusermount3 wants write access to it to
// mount, so the helper grants that for the mount alone: beneath the mount,
// and after it, the folder is read-only again. What a folder already holds
// is no reason to leave it off, or writable: it is brought into the volume.
TEST_F(MountHelperRun, AUsersMountPointKeepsNothingBeneathAMount) {
  std::string why;
  user_ = testing_support::unprivilegedUser(why);
  if (!user_) GTEST_SKIP() << why;
  user_->own(dir_.path());
  ASSERT_EQ(::chmod(mountPoint_.c_str(), 0500), 0);
  const std::string saved = mountPoint_ + "/saved.txt";
  const testing_support::UnprivilegedUser::Outcome refused = user_->shell("echo lost > " + saved);
  EXPECT_FALSE(refused.succeeded);
  EXPECT_NE(refused.output.find("Permission denied"), std::string::npos) << refused.output;

  // Beneath the mount: the folder itself, which its descriptor still names.
  const int beneath = ::open(mountPoint_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(beneath, 0) << std::strerror(errno);
  const Result mounted = runHelper("drive.memvol", "served to its user");
  EXPECT_EQ(mounted.status, 0) << mounted.errorOutput;
  EXPECT_TRUE(listedAsMounted());
  const testing_support::UnprivilegedUser::Outcome read =
      user_->shell("cat " + mountPoint_ + "/hello.txt");
  EXPECT_EQ(read.output, "served to its user") << read.output;
  struct stat status {};
  ASSERT_EQ(::fstat(beneath, &status), 0);
  ::close(beneath);
  EXPECT_EQ(status.st_mode & 07777, 0500u);
  // Unmounted, the folder is read-only as before.
  const auto unmount = [&] {
    const pid_t daemon = daemonPid();
    ASSERT_EQ(::umount2(mountPoint_.c_str(), MNT_DETACH), 0);
    EXPECT_TRUE(eventually([&] { return !processAlive(daemon); })) << "the daemon did not exit";
    ::unlink(pidFile_.c_str());
    EXPECT_EQ(modeOf(mountPoint_), 0500u);
  };
  unmount();

  // A file from before (saved while the folder was writable) is brought
  // in, and the folder is read-only again, beneath the mount and after it.
  ASSERT_EQ(::chmod(mountPoint_.c_str(), 0700), 0);
  std::ofstream(saved) << "kept";
  user_->own(saved);
  ASSERT_EQ(::chmod(mountPoint_.c_str(), 0500), 0);
  const int folder = ::open(mountPoint_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0) << std::strerror(errno);
  const Result onFiles = runHelper("drive.memvol", "x");
  EXPECT_EQ(onFiles.status, 0) << onFiles.errorOutput;
  EXPECT_TRUE(listedAsMounted());
  EXPECT_EQ(user_->shell("cat " + saved).output, "kept");
  EXPECT_EQ(namesIn(folder), std::vector<std::string>{});
  ASSERT_EQ(::fstat(folder, &status), 0);
  ::close(folder);
  EXPECT_EQ(status.st_mode & 07777, 0500u);
  unmount();
  EXPECT_FALSE(user_->shell("echo lost > " + saved).succeeded);
}

TEST_F(MountHelperRun, WhatIsSavedInTheInstantOfTheMountIsBroughtIntoTheVolume) {
  ASSERT_EQ(::chmod(mountPoint_.c_str(), 0500), 0);
  const int beneath = ::open(mountPoint_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(beneath, 0) << std::strerror(errno);
  ASSERT_EQ(::setenv("VARNEL_TEST_SAVE_BENEATH",
                     "saved.txt=mine;hello.txt=my hello;notes/;notes/todo.txt=todo", 1),
            0);
  const Result mounted = runHelper("drive.memvol", "the volume's hello");
  ::unsetenv("VARNEL_TEST_SAVE_BENEATH");
  ASSERT_EQ(mounted.status, 0) << mounted.errorOutput;
  ASSERT_TRUE(isMounted());
  guardMount();

  EXPECT_EQ(slurp(mountPoint_ + "/saved.txt"), "mine");
  EXPECT_EQ(slurp(mountPoint_ + "/hello.txt"), "the volume's hello");
  EXPECT_EQ(slurp(mountPoint_ + "/notes/todo.txt"), "todo");
  std::vector<std::string> copies;
  for (const auto& entry : std::filesystem::directory_iterator(mountPoint_)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("hello (conflicted copy ")) copies.push_back(name);
  }
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_TRUE(copies.front().ends_with(").txt")) << copies.front();
  EXPECT_EQ(slurp(mountPoint_ + "/" + copies.front()), "my hello");

  EXPECT_EQ(namesIn(beneath), std::vector<std::string>{});
  struct stat status {};
  ASSERT_EQ(::fstat(beneath, &status), 0);
  ::close(beneath);
  EXPECT_EQ(status.st_mode & 07777, 0500u);
  const pid_t daemon = daemonPid();
  EXPECT_EQ(unmountFuse(mountPoint_, false), 0);
  EXPECT_TRUE(eventually([&] { return !processAlive(daemon); })) << "the daemon did not exit";
  EXPECT_EQ(modeOf(mountPoint_), 0500u);
}

// What cannot be brought into the volume (a FIFO) is no reason to hide
// it: the mount is undone, the helper fails with the reason and its errno,
// and the folder holds it in sight, read-only as before.
TEST_F(MountHelperRun, WhatCannotBeBroughtInUndoesTheMount) {
  ASSERT_EQ(::chmod(mountPoint_.c_str(), 0500), 0);
  ASSERT_EQ(::setenv("VARNEL_TEST_SAVE_BENEATH", "pipe|", 1), 0);
  const Result mounted = runHelper("drive.memvol", "x");
  ::unsetenv("VARNEL_TEST_SAVE_BENEATH");
  EXPECT_EQ(mounted.status, EOPNOTSUPP) << mounted.errorOutput;
  EXPECT_NE(mounted.errorOutput.find("cannot bring " + mountPoint_ + "/pipe into the volume"),
            std::string::npos)
      << mounted.errorOutput;
  EXPECT_EQ(std::count(mounted.errorOutput.begin(), mounted.errorOutput.end(), '\n'), 1)
      << mounted.errorOutput;
  EXPECT_FALSE(isMounted());
  EXPECT_FALSE(listedAsMounted());
  EXPECT_TRUE(eventually([&] { return !processAlive(daemonPid()); })) << "the daemon serves on";
  struct stat status {};
  EXPECT_EQ(::lstat((mountPoint_ + "/pipe").c_str(), &status), 0);
  EXPECT_TRUE(S_ISFIFO(status.st_mode));
  EXPECT_EQ(modeOf(mountPoint_), 0500u);
}

TEST(MountHelperArguments, ReadsWhatMountPasses) {
  std::string error;
  auto options = parseMountHelperArguments({"/d/x.twdrive", "/m", "-o", "rw,debug", "-n"}, error);
  ASSERT_TRUE(options) << error;
  EXPECT_EQ(options->resourcePath, "/d/x.twdrive");
  EXPECT_EQ(options->mountPoint, "/m");
  EXPECT_TRUE(options->session.debug);
  EXPECT_FALSE(parseMountHelperArguments({"/d/x.twdrive"}, error));
  EXPECT_FALSE(parseMountHelperArguments({"/a", "/b", "-o"}, error));
  EXPECT_FALSE(parseMountHelperArguments({"/a", "/b", "--weird"}, error));
}

}  // namespace
}  // namespace varnel::testing
