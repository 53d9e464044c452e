#pragma once

// A mount namespace of its own holding a copy of every mount there is now,
// as a container or a sandbox started now would: a process started with
// `unshare -m --propagation private`, so that no unmount here reaches its
// copies, sleeping until the object ends it (SIGKILL by pid, then reaped),
// however the test ended. Making one needs root.
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

extern char** environ;

namespace varnel::testing {

class MountNamespaceCopy {
 public:
  MountNamespaceCopy() {
    const char* argv[] = {"unshare", "-m", "--propagation", "private", "sleep", "600", nullptr};
    if (::posix_spawnp(&pid_, "unshare", nullptr, nullptr, const_cast<char**>(argv), environ) !=
        0) {
      pid_ = 0;
      return;
    }
    // Once it runs `sleep`, its namespace (made before) holds the copies.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      ready_ = namespaceOf(std::to_string(pid_)) != namespaceOf("self") && commandName() == "sleep";
      if (ready_ || std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  MountNamespaceCopy(const MountNamespaceCopy&) = delete;
  MountNamespaceCopy& operator=(const MountNamespaceCopy&) = delete;
  ~MountNamespaceCopy() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  bool ready() const { return ready_; }
  pid_t pid() const { return pid_; }

  // `path` (absolute) as the namespace sees it.
  std::string inside(const std::string& path) const {
    return "/proc/" + std::to_string(pid_) + "/root" + path;
  }
  // A stat of `path` in the namespace: 0, or its errno.
  int statInside(const std::string& path) const {
    struct stat status {};
    return ::stat(inside(path).c_str(), &status) == 0 ? 0 : errno;
  }

 private:
  static std::string namespaceOf(const std::string& process) {
    std::error_code error;
    return std::filesystem::read_symlink("/proc/" + process + "/ns/mnt", error).string();
  }
  std::string commandName() const {
    std::string name;
    std::getline(std::ifstream("/proc/" + std::to_string(pid_) + "/comm"), name);
    return name;
  }

  pid_t pid_ = 0;
  bool ready_ = false;
};

}  // namespace varnel::testing
