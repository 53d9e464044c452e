#pragma once

// The mount helper program over a memory volume (MountHelperMain.cc), run
// as the mount command runs it, and what its tests look at. Teardown leaves
// nothing mounted or running, whatever happened: lazy unmount, then SIGKILL
// by pid of the daemon and of every process naming the test's folder (a
// helper still bringing in what lay beneath).
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/fskit/InProcessMount.h"
#include "tests/Shared/Base/Eventually.h"
#include "tests/platform/fskit/MountFixture.h"
#include "tests/platform/fskit/UnprivilegedUser.h"

extern char** environ;

namespace varnel::testing {

using namespace std::chrono_literals;

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline bool processAlive(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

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
    for (const pid_t helper : processesNamingFolder()) ::kill(helper, SIGKILL);
  }

  // The processes whose command line names the test's folder: the helper's
  // (its resource is there), whatever became of them.
  std::vector<pid_t> processesNamingFolder() const {
    std::vector<pid_t> pids;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string commandLine = slurp(entry.path().string() + "/cmdline");
      if (commandLine.find(dir_.path()) != std::string::npos) pids.push_back(std::stoi(name));
    }
    return pids;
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

inline mode_t modeOf(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

inline std::vector<std::string> namesIn(int folder) {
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

}  // namespace varnel::testing
