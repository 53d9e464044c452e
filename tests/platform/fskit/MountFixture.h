#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "platform/fskit/InProcessMount.h"
#include "tests/platform/fskit/MemoryVolume.h"

namespace varnel::testing {

// A fresh folder under the system's temporary folder, removed at the end
// unless something is still mounted on or in it.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Cuts a hung mount loose: aborts the FUSE connection behind `device` (so
// every waiting request fails) and lazily unmounts `mountPoint`.
void abandonMount(const std::string& mountPoint, dev_t device);

// Calls abandonMount when the test has not finished within `timeout`, so a
// hang fails one test instead of blocking the run.
class MountWatchdog {
 public:
  MountWatchdog(std::string mountPoint, dev_t device, std::chrono::seconds timeout);
  MountWatchdog(const MountWatchdog&) = delete;
  MountWatchdog& operator=(const MountWatchdog&) = delete;
  ~MountWatchdog();
  bool fired() const { return fired_; }

 private:
  std::atomic<bool> fired_{false};
  Mutex mu_;
  CondVar cv_;
  std::jthread thread_;
};

// A MemoryVolume mounted in-process in a temporary folder (or in a folder of
// that name inside it), with a watchdog. Teardown unmounts (lazily when
// busy) and removes the folder.
class MountedVolume {
 public:
  explicit MountedVolume(MemoryVolume::Options options = {},
                         std::chrono::seconds timeout = std::chrono::seconds(60),
                         const std::string& folderName = {});
  MountedVolume(const MountedVolume&) = delete;
  MountedVolume& operator=(const MountedVolume&) = delete;
  ~MountedVolume();

  MemoryVolume& volume() { return *volume_; }
  std::string path(const std::string& relative = {}) const;
  void unmount();

 private:
  TempDir dir_;
  std::string mountPoint_;
  std::shared_ptr<MemoryVolume> volume_;
  std::unique_ptr<InProcessMount> mount_;
  std::unique_ptr<MountWatchdog> watchdog_;
};

}  // namespace varnel::testing
