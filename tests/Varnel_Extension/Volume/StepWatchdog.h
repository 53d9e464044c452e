#pragma once

// Bounds each step a test takes through a mount. A step still running past
// the bound means the daemon stopped answering: the stacks of its threads
// are printed, the daemon is killed and the mount cut loose, so the step
// returns (with an error) and the test fails instead of hanging.
#include <signal.h>
#include <sys/sysmacros.h>
#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "Shared/Base/Mutex.h"
#include "tests/Varnel_Extension/Volume/VolumeTestSupport.h"
#include "tests/platform/fskit/MountFixture.h"

namespace varnel::volume_test {

class StepWatchdog {
 public:
  // `daemon` is the process serving `mountPoint` (this one for a mount in
  // the test's own process: its stacks are printed, and nothing is killed).
  StepWatchdog(std::filesystem::path mountPoint, pid_t daemon, std::chrono::seconds bound)
      : mountPoint_(std::move(mountPoint)), daemon_(daemon), bound_(bound) {
    thread_ = std::jthread([this](std::stop_token stop) { watch(stop); });
  }
  StepWatchdog(const StepWatchdog&) = delete;
  StepWatchdog& operator=(const StepWatchdog&) = delete;
  ~StepWatchdog() {
    thread_.request_stop();
    MutexLock lock(mu_);
    changed_.notifyAll();
  }

  // Runs `step`; false when it overran the bound (or ran after an earlier
  // step did), when the mount is gone.
  bool run(const std::string& what, const std::function<void()>& step) {
    {
      MutexLock lock(mu_);
      if (hung_) return false;
      step_ = what;
      deadline_ = std::chrono::steady_clock::now() + bound_;
      changed_.notifyAll();
    }
    std::exception_ptr failure;
    try {
      step();
    } catch (...) {
      failure = std::current_exception();
    }
    MutexLock lock(mu_);
    deadline_.reset();
    // What a step cut loose throws is the cut, not the fault.
    if (failure && !hung_) std::rethrow_exception(failure);
    return !hung_;
  }

  // A listing of the mount's root within the bound.
  bool listRoot() {
    return run("a listing of the mount's root", [&] {
      std::error_code ignored;
      for (auto it = std::filesystem::directory_iterator(mountPoint_, ignored);
           !ignored && it != std::filesystem::directory_iterator(); it.increment(ignored)) {
      }
    });
  }

  // The step that overran, empty while none has.
  std::string hung() const {
    MutexLock lock(mu_);
    return hung_ ? step_ : std::string();
  }

 private:
  void watch(const std::stop_token& stop) {
    MutexLock lock(mu_);
    while (!stop.stop_requested()) {
      if (!deadline_) {
        changed_.wait(mu_, stop);
        continue;
      }
      if (std::chrono::steady_clock::now() < *deadline_) {
        changed_.waitUntil(mu_, *deadline_, stop);
        continue;
      }
      hung_ = true;
      std::fprintf(stderr, "step watchdog: \"%s\" did not return within %llds; the stacks of %d:\n",
                   step_.c_str(), static_cast<long long>(bound_.count()),
                   static_cast<int>(daemon_));
      // A mount served by this process is cut loose before its stacks are
      // taken: a thread waiting in the mount cannot be stopped to read its
      // stack, and gdb would wait for it for ever. What hangs the mount
      // stays hung, and shows.
      const bool self = daemon_ == ::getpid();
      if (self) abandon();
      std::fprintf(stderr, "%s\n", stacks().c_str());
      if (!self) {
        abandon();
        ::kill(daemon_, SIGKILL);
      }
      deadline_.reset();
    }
  }

  // Aborts the mount's connection (so every request waiting in it fails,
  // and a killed daemon can end) and unmounts it lazily.
  void abandon() const {
    if (const std::optional<dev_t> device = mountedDevice()) {
      varnel::testing::abandonMount(mountPoint_.string(), *device);
    }
  }

  // The daemon's thread stacks. gdb writes to a file, never to a pipe this
  // process reads: attached to this very process, it stops the reader.
  std::string stacks() const {
    const std::string pid = std::to_string(daemon_);
    const std::filesystem::path file = std::filesystem::temp_directory_path() /
                                       ("varnel-stacks-" + pid + "-" + std::to_string(::getpid()));
    runCommand("(timeout -s KILL 60 gdb -batch -p " + pid + " -ex 'thread apply all bt' || " +
               "for t in /proc/" + pid + "/task/*; do echo \"$t\"; cat \"$t/stack\"; done) > '" +
               file.string() + "' 2>&1");
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
    return text.str();
  }

  // The device of what is mounted on the mount point, read from the mount
  // table: a stat of a hung mount would hang too.
  std::optional<dev_t> mountedDevice() const {
    std::ifstream table("/proc/self/mountinfo");
    std::string line;
    std::optional<dev_t> found;
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string id, parent, numbers, root, point;
      fields >> id >> parent >> numbers >> root >> point;
      const std::size_t colon = numbers.find(':');
      if (point != mountPoint_.string() || colon == std::string::npos) continue;
      found = makedev(std::stoul(numbers.substr(0, colon)), std::stoul(numbers.substr(colon + 1)));
    }
    return found;
  }

  const std::filesystem::path mountPoint_;
  const pid_t daemon_;
  const std::chrono::seconds bound_;
  mutable Mutex mu_;
  CondVar changed_;
  std::string step_ GUARDED_BY(mu_);
  std::optional<std::chrono::steady_clock::time_point> deadline_ GUARDED_BY(mu_);
  bool hung_ GUARDED_BY(mu_) = false;
  std::jthread thread_;  // last: starts once the rest exists
};

}  // namespace varnel::volume_test
