#include "platform/fskit/MountHelper.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/fskit/InProcessMount.h"
#include "tests/platform/fskit/MountFixture.h"
#include "tests/platform/fskit/UnprivilegedUser.h"

extern char** environ;

namespace varnel::testing {
namespace {

using namespace std::chrono_literals;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

bool processAlive(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

// Runs the helper program as the mount command would, and cleans up after
// its daemon whatever happens: lazy unmount, then SIGKILL by pid.
class MountHelperRun : public ::testing::Test {
 protected:
  void TearDown() override {
    watchdog_.reset();
    const pid_t pid = daemonPid();
    if (processAlive(pid)) {
      ::umount2(mountPoint_.c_str(), MNT_DETACH);
      ::kill(pid, SIGKILL);
    }
  }

  struct Result {
    int status = -1;
    std::string errorOutput;
  };

  // Runs the helper to its end (it returns once the volume is served or has
  // failed), killing it when it takes longer than a generous limit.
  Result runHelper(const std::string& resourceName, const std::string& contents) {
    resource_ = dir_.path() + "/" + resourceName;
    std::ofstream(resource_, std::ios::binary) << contents;
    int errPipe[2];
    EXPECT_EQ(::pipe2(errPipe, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
    std::vector<std::string> args = {VARNEL_FSKIT_TEST_HELPER, resource_, mountPoint_, pidFile_,
                                     logFile_};
    if (user_) {
      user_->own(resource_);
      args = user_->command(args);
    }
    const std::string program = args.front();
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned =
        ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(errPipe[1]);
    Result result;
    if (spawned != 0) {
      ::close(errPipe[0]);
      ADD_FAILURE() << "cannot start " << program << ": " << std::strerror(spawned);
      return result;
    }
    int status = 0;
    const bool ended = eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 60s);
    if (!ended) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << "the mount helper did not return";
    }
    char chunk[1024];
    for (ssize_t n; (n = ::read(errPipe[0], chunk, sizeof chunk)) > 0;) {
      result.errorOutput.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(errPipe[0]);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
  }

  // Mounts a memory volume through the helper and guards the mount;
  // returns the serving daemon's pid (0 after a failure, already reported).
  pid_t startServing() {
    const Result result = runHelper("drive.memvol", "x");
    EXPECT_EQ(result.status, 0) << result.errorOutput;
    const pid_t daemon = daemonPid();
    if (result.status != 0 || !processAlive(daemon)) return 0;
    guardMount();
    return daemon;
  }

  pid_t daemonPid() const {
    const std::string text = slurp(pidFile_);
    return text.empty() ? 0 : static_cast<pid_t>(std::stol(text));
  }

  // Once the daemon serves, a hung request must fail this test only.
  void guardMount() {
    struct stat st {};
    ASSERT_EQ(::stat(mountPoint_.c_str(), &st), 0);
    watchdog_ = std::make_unique<MountWatchdog>(mountPoint_, st.st_dev, 60s);
  }

  bool isMounted() const {
    struct stat mounted {
    }, parent{};
    return ::stat(mountPoint_.c_str(), &mounted) == 0 &&
           ::stat(dir_.path().c_str(), &parent) == 0 && mounted.st_dev != parent.st_dev;
  }

  // Whether the kernel lists a mount on the mount point (root cannot look
  // into a user's own mount).
  bool listedAsMounted() const {
    std::ifstream table("/proc/self/mountinfo");
    for (std::string line; std::getline(table, line);) {
      if (line.find(" " + mountPoint_ + " ") != std::string::npos) return true;
    }
    return false;
  }

  // When set, the helper runs as this user.
  std::optional<testing_support::UnprivilegedUser> user_;
  TempDir dir_;
  std::string mountPoint_ = [this] {
    const std::string path = dir_.path() + "/mnt";
    ::mkdir(path.c_str(), 0700);
    return path;
  }();
  std::string pidFile_ = dir_.path() + "/daemon.pid";
  std::string logFile_ = dir_.path() + "/daemon.log";
  std::string resource_;
  std::unique_ptr<MountWatchdog> watchdog_;
};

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

mode_t modeOf(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

// A user's mount point as the host keeps it while nothing is mounted on
// it: read-only, so that a file the user saves there fails instead of
// landing beneath the next mount. fusermount3 wants write access to it to
// mount, so the helper grants that for the mount alone: beneath the mount,
// and after it, the folder is read-only again. A folder that holds
// anything is never mounted on (the mount would hide what it holds), and
// is left writable so that its user can move things out.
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
  const pid_t daemon = daemonPid();
  ASSERT_EQ(::umount2(mountPoint_.c_str(), MNT_DETACH), 0);
  EXPECT_TRUE(eventually([&] { return !processAlive(daemon); })) << "the daemon did not exit";
  ::unlink(pidFile_.c_str());
  EXPECT_EQ(modeOf(mountPoint_), 0500u);

  // A file from before (saved while the folder was writable) stays in sight.
  ASSERT_EQ(::chmod(mountPoint_.c_str(), 0700), 0);
  std::ofstream(saved) << "kept";
  user_->own(saved);
  ASSERT_EQ(::chmod(mountPoint_.c_str(), 0500), 0);
  const Result onFiles = runHelper("drive.memvol", "x");
  EXPECT_EQ(onFiles.status, ENOTEMPTY);
  EXPECT_NE(onFiles.errorOutput.find("holds files of its own"), std::string::npos)
      << onFiles.errorOutput;
  EXPECT_FALSE(listedAsMounted());
  EXPECT_EQ(daemonPid(), 0) << "no daemon should be serving";
  EXPECT_EQ(slurp(saved), "kept");
  EXPECT_EQ(modeOf(mountPoint_), 0700u);
  const testing_support::UnprivilegedUser::Outcome moved =
      user_->shell("mv " + saved + " " + dir_.path());
  EXPECT_TRUE(moved.succeeded) << moved.output;
}

std::vector<std::string> namesIn(int folder) {
  std::vector<std::string> names;
  DIR* dir = ::fdopendir(::dup(folder));
  if (dir == nullptr) return {"(cannot list: " + std::string(std::strerror(errno)) + ")"};
  ::rewinddir(dir);
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  return names;
}

// fusermount3 wants a user's mount point writable, so a read-only one is
// writable for the instant of the mount, and a program may save into it
// then (the helper saves at that very moment here). What it saved is in
// the volume once the helper returns: under its own name, or as a
// conflicted copy beside the volume's file of that name, which stays as it
// was. Beneath the mount nothing is left, and the folder is read-only.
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
