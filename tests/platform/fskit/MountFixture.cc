/*
 * Makes a temporary folder, mounts a MemoryVolume on it in-process with FUSE session timeouts
 * taken from the volume's options, and then arms a watchdog thread. If the deadline passes first,
 * the watchdog aborts the FUSE connection and lazily unmounts. Teardown unmounts first and then
 * stops the watchdog. TempDir deletes its folder only when nothing below it sits on another
 * device.
 */
#include "tests/platform/fskit/MountFixture.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace varnel::testing {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/varnel-fskit-XXXXXX";
  // mkdtemp rewrites the XXXXXX in place, so pattern then holds the made folder's path.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Never recurse into a file system that is still mounted somewhere below.
  struct stat top {};
  if (::stat(path_.c_str(), &top) != 0) return;
  // An entry on another device than the top means a mount lies inside, so the folder is left as it
  // is; an iteration error just ends the walk.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0 && st.st_dev != top.st_dev) return;
  }
  std::filesystem::remove_all(path_, ec);
}

void abandonMount(const std::string& mountPoint, dev_t device) {
  const char* connections = "/sys/fs/fuse/connections";
  // The control file system may not be mounted on this machine yet.
  ::mount("fusectl", connections, "fusectl", 0, nullptr);
  const std::string abortFile = std::string(connections) + "/" +
                                std::to_string((major(device) << 20) | minor(device)) + "/abort";
  const int fd = ::open(abortFile.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd >= 0) {
    // The abort is best effort; the lazy unmount below runs either way.
    [[maybe_unused]] const auto written = ::write(fd, "1", 1);
    ::close(fd);
  }
  ::umount2(mountPoint.c_str(), MNT_DETACH);
}

MountWatchdog::MountWatchdog(std::string mountPoint, dev_t device, std::chrono::seconds timeout)
    : thread_([this, mountPoint = std::move(mountPoint), device, timeout](std::stop_token stop) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        MutexLock lock(mu_);
        // The loop absorbs spurious wakeups; only the stop request or the deadline ends it.
        while (!stop.stop_requested() && std::chrono::steady_clock::now() < deadline) {
          cv_.waitUntil(mu_, deadline, stop);
        }
        if (stop.stop_requested()) return;
        fired_ = true;
        std::fprintf(stderr, "mount watchdog fired: abandoning %s\n", mountPoint.c_str());
        abandonMount(mountPoint, device);
      }) {}

MountWatchdog::~MountWatchdog() {
  // Stop is requested before the notify under the lock, so the woken thread sees it and returns
  // without firing; the jthread then joins.
  thread_.request_stop();
  MutexLock lock(mu_);
  cv_.notifyAll();
}

MountedVolume::MountedVolume(MemoryVolume::Options options, std::chrono::seconds timeout,
                             const std::string& folderName)
    : mountPoint_(folderName.empty() ? dir_.path() : dir_.path() + "/" + folderName),
      volume_(std::make_shared<MemoryVolume>(options)) {
  if (!folderName.empty() && ::mkdir(mountPoint_.c_str(), 0700) != 0) {
    throw std::runtime_error("cannot make the mount point");
  }
  FuseSessionOptions sessionOptions;
  sessionOptions.subtype = "varneltest";
  sessionOptions.pendingReplyTimeout = std::chrono::seconds(10);
  sessionOptions.entryTimeout = options.kernelTimeout;
  sessionOptions.attrTimeout = options.kernelTimeout;
  sessionOptions.debug = std::getenv("VARNEL_FUSE_DEBUG") != nullptr;
  mount_ = std::make_unique<InProcessMount>(volume_, mountPoint_, sessionOptions);
  struct stat st {};
  // st_dev is read after mounting, so it is the FUSE device the watchdog must abort.
  if (::stat(mountPoint_.c_str(), &st) != 0) throw std::runtime_error("mount point vanished");
  watchdog_ = std::make_unique<MountWatchdog>(mountPoint_, st.st_dev, timeout);
}

MountedVolume::~MountedVolume() { unmount(); }

std::string MountedVolume::path(const std::string& relative) const {
  return relative.empty() ? mountPoint_ : mountPoint_ + "/" + relative;
}

void MountedVolume::unmount() {
  // The watchdog stays armed during the unmount, so a hung unmount can still be abandoned.
  if (mount_) mount_->unmount();
  watchdog_.reset();
}

}  // namespace varnel::testing
