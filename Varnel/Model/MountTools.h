#pragma once

// The tools the host mounts and unmounts volumes with, and their argument
// vectors.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "Varnel/Model/MountPlaces.h"

namespace varnel {

// The two tools that mount and unmount a volume, and how long each may run
// before it is stopped and the operation fails.
struct MountTools {
  // The helper returns once the Drive is ready, after its first catch-up:
  // the first mount of a big Drive has taken over a minute, so it gets ten,
  // which still ends a helper that hangs.
  static constexpr std::chrono::milliseconds kMountTimeout = std::chrono::minutes(10);
  // fusermount3 only detaches the mount (the daemon ends on its own): it
  // takes milliseconds unless something hangs it.
  static constexpr std::chrono::milliseconds kUnmountTimeout = std::chrono::seconds(30);

  std::string mountHelper;
  std::string unmountTool;
  std::chrono::milliseconds mountTimeout = kMountTimeout;
  std::chrono::milliseconds unmountTimeout = kUnmountTimeout;

  // The bundle information's "TWMountHelperPath" when it is an absolute
  // path, else "mount.twstorage" beside the running executable; fusermount3
  // from the PATH, else "/usr/bin/fusermount3" (whose run then fails with
  // the launch error).
  static MountTools forCurrentProcess();
};

struct ToolCommand {
  std::string tool;
  std::vector<std::string> arguments;
  // How long the tool may run (MountTools' time-out for it).
  std::chrono::milliseconds timeout = MountTools::kUnmountTimeout;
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
