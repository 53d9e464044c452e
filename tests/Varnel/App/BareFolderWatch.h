#pragma once

// Watches a Drive's folder every 2 ms, from the time it is made until it is
// told to stop: its mode through a descriptor of the folder itself (which
// names it beneath any mount), and whether the mount table lists a mount
// on it (read from /proc, so a mount whose daemon died never holds the
// watch up). A sighting of the folder writable for its user with nothing
// mounted on it is one a save could land beneath a mount in.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>

#include "Shared/Base/Mutex.h"

namespace varnel::view_test {

class BareFolderWatch {
 public:
  struct Findings {
    std::size_t samples = 0;
    // Sightings writable with nothing mounted, and the runs of them.
    std::size_t writableUnmounted = 0;
    std::size_t streaks = 0;
    std::chrono::milliseconds longestStreak{0};
    // Runs that ended with the folder read-only and still nothing mounted:
    // it was writable and no mount followed.
    std::size_t streaksWithoutMount = 0;
  };

  explicit BareFolderWatch(const std::filesystem::path& folder)
      : path_(folder.string()), fd_(::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    thread_ = std::jthread([this](std::stop_token stop) { watch(stop); });
  }
  BareFolderWatch(const BareFolderWatch&) = delete;
  BareFolderWatch& operator=(const BareFolderWatch&) = delete;
  ~BareFolderWatch() {
    thread_ = {};
    if (fd_ >= 0) ::close(fd_);
  }

  bool watching() const { return fd_ >= 0; }

  Findings findings() const {
    MutexLock lock(mu_);
    return findings_;
  }

 private:
  bool mounted() const {
    std::ifstream table("/proc/self/mountinfo");
    for (std::string line; std::getline(table, line);) {
      std::istringstream fields(line);
      std::string id, parent, device, root, point;
      fields >> id >> parent >> device >> root >> point;
      if (point == path_) return true;
    }
    return false;
  }

  void watch(const std::stop_token& stop) {
    using Clock = std::chrono::steady_clock;
    bool inStreak = false;
    Clock::time_point began;
    while (!stop.stop_requested()) {
      struct stat status {};
      const bool writable = ::fstat(fd_, &status) == 0 && (status.st_mode & S_IWUSR) != 0;
      const bool isMounted = mounted();
      const Clock::time_point now = Clock::now();
      {
        MutexLock lock(mu_);
        ++findings_.samples;
        if (writable && !isMounted) {
          ++findings_.writableUnmounted;
          if (!inStreak) {
            inStreak = true;
            began = now;
            ++findings_.streaks;
          }
        } else if (inStreak) {
          inStreak = false;
          findings_.longestStreak =
              std::max(findings_.longestStreak,
                       std::chrono::duration_cast<std::chrono::milliseconds>(now - began));
          if (!isMounted) ++findings_.streaksWithoutMount;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    MutexLock lock(mu_);
    // A run still going at the end had no mount after it.
    if (inStreak) ++findings_.streaksWithoutMount;
  }

  const std::string path_;
  const int fd_;
  mutable Mutex mu_;
  Findings findings_ GUARDED_BY(mu_);
  std::jthread thread_;  // last: starts once the rest exists
};

}  // namespace varnel::view_test
