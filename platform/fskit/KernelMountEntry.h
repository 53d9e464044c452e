#pragma once

// One kernel mount as this process's mount namespace lists it in its table
// (/proc/self/mountinfo). The kernel reuses a mount ID once its mount is
// gone, and a later FUSE mount gets a new device, so the mount is told by
// both together: a successor at the same folder is never taken for it.
// Plain value; reading the table never asks a mounted file system anything.
#include <optional>
#include <string>
#include <string_view>

namespace varnel {

class KernelMountEntry {
 public:
  // The table read whole from `fd` (an open /proc/self/mountinfo), from
  // its start; nullopt when it cannot be read.
  static std::optional<std::string> readTable(int fd);

  // The topmost FUSE mount (type "fuse" or "fuse.<subtype>") at
  // `mountPoint`, spelled as the table spells it (links resolved), in
  // `table`; nullopt when none is listed there.
  static std::optional<KernelMountEntry> topmostFuseMountAt(std::string_view table,
                                                            std::string_view mountPoint);

  // Whether `table` still lists this mount, wherever it is mounted now.
  bool listedIn(std::string_view table) const;

  // "<major>:<minor>" of the mount's file system.
  const std::string& device() const { return device_; }

 private:
  KernelMountEntry(std::string id, std::string device)
      : id_(std::move(id)), device_(std::move(device)) {}

  std::string id_;
  std::string device_;
};

}  // namespace varnel
