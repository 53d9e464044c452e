#pragma once

// The system's table of mounted file systems as /proc/self/mountinfo gives
// it, and the test whether a volume of ours is mounted at its folder under
// the mount root. Reading the table never asks a mounted file system
// anything, so a hung daemon cannot block the reader.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// unescapeMountInfoField, for the table's fields.
#include "Shared/Support/MountInfoFields.h"

namespace varnel {

struct MountTableEntry {
  std::string mountPoint;      // unescaped
  std::string fileSystemType;  // "fuse.twstorage" for ours
  std::string source;          // ours: the descriptor file's path
  bool operator==(const MountTableEntry&) const = default;
};

// The entries of mountinfo text in table order (a later entry at the same
// mount point is mounted over an earlier one); malformed lines are skipped.
std::vector<MountTableEntry> parseMountInfo(std::string_view text);

// /proc/self/mountinfo (or `file`), or nothing when it cannot be read.
std::optional<std::vector<MountTableEntry>> readMountTable(
    const std::filesystem::path& file = "/proc/self/mountinfo");

// The type of our volumes: "fuse." and the short name.
std::string mountTableType(std::string_view fileSystemShortName);

// The mount root as the table spells paths: symbolic links resolved (a home
// folder reached through a link is listed under its real path) in the part
// of the path that exists; no trailing "/".
std::string realMountRootPath(const std::filesystem::path& mountRoot);

// True when the topmost mount at `realMountRoot` + "/" + `mountName` is of
// our type and its source's last path component is `resourceName`.
// `realMountRoot` comes from realMountRootPath(). (AppModel::isVolumeMounted,
// after AppModel::mountRoot(); a mount root that cannot be made is false.)
bool isVolumeMounted(const std::vector<MountTableEntry>& table, std::string_view realMountRoot,
                     std::string_view mountName, std::string_view resourceName,
                     std::string_view fileSystemShortName);

}  // namespace varnel
