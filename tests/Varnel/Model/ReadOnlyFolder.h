#pragma once

// A folder that takes no writes, even from root (who ignores permission
// bits): a read-only bind mount of the folder over itself. Unmounted
// lazily when the test ends, whatever happened. Not root: the owner's
// write bit is taken away instead, and given back at the end.
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

namespace varnel::testing_support {

class ReadOnlyFolder {
 public:
  explicit ReadOnlyFolder(std::filesystem::path folder) : folder_(std::move(folder)) {
    if (::geteuid() != 0) {
      std::filesystem::permissions(
          folder_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
      ready_ = true;
      return;
    }
    if (::mount(folder_.c_str(), folder_.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      why_ = std::strerror(errno);
      return;
    }
    mounted_ = true;
    // The remount is refused (EBUSY) while any file is open for writing
    // through the new bind mount, as the model's own threads may have one
    // for a moment: that passes, so try again for a while.
    int tries = 0;
    while (::mount(nullptr, folder_.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) !=
           0) {
      if (errno != EBUSY || ++tries == 100) {
        why_ = std::strerror(errno);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ready_ = true;
  }
  ~ReadOnlyFolder() {
    if (mounted_) {
      ::umount2(folder_.c_str(), MNT_DETACH);
    } else if (ready_) {
      std::filesystem::permissions(folder_, std::filesystem::perms::owner_all);
    }
  }
  ReadOnlyFolder(const ReadOnlyFolder&) = delete;
  ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;

  bool ready() const { return ready_; }
  // Why the folder could not be made read-only (this process may not mount).
  const std::string& why() const { return why_; }

 private:
  std::filesystem::path folder_;
  bool mounted_ = false;
  bool ready_ = false;
  std::string why_;
};

}  // namespace varnel::testing_support
