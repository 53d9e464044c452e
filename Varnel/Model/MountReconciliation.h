#pragma once

// What the host's picture of mounted volumes should be, worked out from the
// mount table, the mount root and the descriptor files: a pure function, so
// every case can be tried with a fixture table.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Shared/Records/Drive.h"
#include "Varnel/Model/MountPlaces.h"
#include "Varnel/Model/MountTable.h"

namespace varnel {

// One entry of the descriptor folder's listing: its file name and its
// content (nothing when it could not be read).
struct DescriptorFileEntry {
  std::string fileName;
  std::optional<std::string> content;
};

struct MountReconciliationInputs {
  std::vector<MountTableEntry> table;
  // realMountRootPath() of the mount root.
  std::string realMountRoot;
  // The descriptor folder's listing in its own order, any extension.
  std::vector<DescriptorFileEntry> descriptors;
  // The Drives the account sees, and AppModel::mountFolderNames.
  std::vector<Drive> drives;
  std::map<std::string, std::string> folderNames;
  std::string fileSystemShortName;
  // The real path of this user's descriptor folder. The mount table shows
  // every user's mounts: only a volume mounted from a descriptor in this
  // folder is ours to unmount. Empty: every volume of our type counts.
  std::string descriptorDirectory;
};

struct MountReconciliation {
  // Mount points of our volumes to unmount, in table order: those outside
  // the mount root (the root itself included), and those under it that no
  // descriptor file explains (a folder left from an earlier name of the
  // Drive: it would hold the Drive's one daemon, so the Drive could not be
  // mounted under its new name, yet no row would offer to turn it off).
  std::vector<std::string> staleMountPoints;
  std::map<std::string, std::string> connectedMounts;
  std::map<std::string, std::string> connectedProxyMounts;
  std::vector<std::string> unauthorizedMounts;

  bool operator==(const MountReconciliation&) const = default;
};

// AppModel::reconcileMounts reads the table once, calls this, runs
// fusermount3 -u on each stale mount point (AppModel::unmountStaleMounts,
// logging each outcome) and publishes the three maps. Stale volumes never
// count as mounted in the maps: only volumes directly in the root do.
// On a machine that runs several tests at once the table holds the other
// tests' mounts, all outside this test's root: a test that runs the stale
// unmounts must hand in a table cut down to its own home.
MountReconciliation reconcileMounts(const MountReconciliationInputs& inputs);

// The inputs as the system has them now: `table`, or /proc/self/mountinfo
// when it is nothing (no entries when it cannot be read), the mount root
// (made and narrowed when it can be) by its real path, the descriptor
// folder's listing, fileSystemShortName().
MountReconciliationInputs currentReconciliationInputs(
    const MountPlaces& places, std::vector<Drive> drives,
    std::map<std::string, std::string> folderNames,
    std::optional<std::vector<MountTableEntry>> table = std::nullopt);

// The descriptor folder's listing for the inputs; an unlistable folder is
// empty.
std::vector<DescriptorFileEntry> listDescriptorFiles(const std::filesystem::path& folder);

}  // namespace varnel
