#pragma once

// The tools the host mounts and unmounts volumes with, and their argument
// vectors.
#include <filesystem>
#include <string>
#include <vector>

#include "Varnel/Model/MountPlaces.h"

namespace varnel {

// The two tools that mount and unmount a volume.
struct MountTools {
  std::string mountHelper;
  std::string unmountTool;

  // The bundle information's "TWMountHelperPath" when it is an absolute
  // path, else "mount.twstorage" beside the running executable; fusermount3
  // from the PATH, else "/usr/bin/fusermount3" (whose run then fails with
  // the launch error).
  static MountTools forCurrentProcess();
};

struct ToolCommand {
  std::string tool;
  std::vector<std::string> arguments;
};

// "<helper> <descriptor> <mount point>" in place of
// "mount -t <short name> <descriptor> <mount point>".
ToolCommand mountCommand(const MountTools& tools, const MountDescriptorPaths& paths);
// "fusermount3 -u <mount point>" in place of "diskutil unmount <mount point>".
ToolCommand unmountCommand(const MountTools& tools, const std::filesystem::path& mountPoint);
// "fusermount3 -u -z <mount point>": detached at once, for a volume whose
// daemon is gone (a plain unmount fails while anything has the folder open).
ToolCommand lazyUnmountCommand(const MountTools& tools, const std::filesystem::path& mountPoint);

}  // namespace varnel
