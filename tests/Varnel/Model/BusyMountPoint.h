#pragma once

// A folder that cannot be removed, even by root: a small tmpfs mounted on
// it (removing a mount point fails with EBUSY). Unmounted lazily when the
// test ends, whatever happened. A tmpfs answers in the kernel, so it cannot
// hang the test.
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace varnel::testing_support {

class BusyMountPoint {
 public:
  explicit BusyMountPoint(std::filesystem::path folder) : folder_(std::move(folder)) {
    std::filesystem::create_directories(folder_);
    if (::mount("tmpfs", folder_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m") == 0) {
      mounted_ = true;
    } else {
      why_ = std::strerror(errno);
    }
  }
  ~BusyMountPoint() {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  BusyMountPoint(const BusyMountPoint&) = delete;
  BusyMountPoint& operator=(const BusyMountPoint&) = delete;

  bool mounted() const { return mounted_; }
  // Why the mount failed (this process may not mount).
  const std::string& why() const { return why_; }

 private:
  std::filesystem::path folder_;
  bool mounted_ = false;
  std::string why_;
};

}  // namespace varnel::testing_support
