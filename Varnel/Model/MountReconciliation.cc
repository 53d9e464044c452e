/*
 * Works out which of our volumes are mounted, which belong to no listed Drive, and which should be
 * unmounted, and gathers the inputs for that from the running system. reconcileMounts runs a
 * Reconciler over one MountReconciliationInputs. The Reconciler first confirms each listed Drive's
 * folders and then each descriptor file, and adds every confirmed mount point to explained_.
 * findStale runs last and reads that set, so the two earlier passes must come first.
 * currentReconciliationInputs and listDescriptorFiles read the mount table, the mount root and the
 * descriptor folder into those inputs.
 */
#include "Varnel/Model/MountReconciliation.h"

#include <algorithm>
#include <filesystem>
#include <set>

#include "Shared/Base/Error.h"
#include "Shared/Base/FileUtil.h"
#include "Shared/Records/MountDescriptor.h"
#include "Shared/Support/Configuration.h"
#include "Varnel/Model/MountNames.h"

namespace varnel {
namespace {

using Kind = MountDescriptor::Kind;

// The folder name a descriptor or a listed Drive names, when it is usable.
std::optional<std::string> usableFolderName(const std::string& proposed) {
  // validatedFolderName reports an unusable name by throwing Error. Turning that into nothing
  // makes a bad name skip only its own Drive or descriptor, not the whole reconciliation.
  try {
    return validatedFolderName(proposed);
  } catch (const Error&) {
    return std::nullopt;
  }
}

class Reconciler {
 public:
  explicit Reconciler(const MountReconciliationInputs& in) : in_(in) {
    // A root of "/" gives "/" rather than "//". A root of "/home/a/Drives" gives
    // "/home/a/Drives/", so mount points under the root can be matched with starts_with.
    prefix_ = in.realMountRoot == "/" ? "/" : in.realMountRoot + "/";
  }

  // Both passes fill explained_ before findStale reads it. Moving findStale earlier would report
  // mounted, described volumes as stale.
  MountReconciliation run() {
    for (const Drive& drive : in_.drives) {
      // Each Drive is checked twice, once per kind. Each kind has its own folder name and its own
      // descriptor file name as the resource.
      for (Kind kind : {Kind::drive, Kind::proxies}) expectFolder(drive, kind);
    }
    for (const DescriptorFileEntry& entry : in_.descriptors) readDescriptor(entry);
    findStale();
    return std::move(out_);
  }

 private:
  // True only when the topmost mount at root/folderName is of our type and its source ends in
  // resourceName. A confirmed mount point is kept in explained_ so that findStale leaves it alone.
  bool mounted(const std::string& folderName, const std::string& resourceName) {
    if (!isVolumeMounted(in_.table, in_.realMountRoot, folderName, resourceName,
                         in_.fileSystemShortName)) {
      return false;
    }
    explained_.insert(prefix_ + folderName);
    return true;
  }

  void expectFolder(const Drive& drive, Kind kind) {
    std::optional<std::string> name =
        usableFolderName(volumeFolderName(drive, kind, in_.folderNames));
    if (!name || !mounted(*name, descriptorFileName(drive.id, kind))) return;
    (kind == Kind::proxies ? out_.connectedProxyMounts : out_.connectedMounts)[drive.id] = *name;
  }

  // Entries are skipped, not failed, when they are not ".twdrive" files, could not be read, do not
  // decode, or carry a drive id without a valid "drv" prefix.
  void readDescriptor(const DescriptorFileEntry& entry) {
    if (!entry.fileName.ends_with(".twdrive") || !entry.content) return;
    MountDescriptor descriptor;
    try {
      descriptor = MountDescriptor::decode(*entry.content);
    } catch (const Error&) {
      return;
    }
    if (!isValidPrefixedIdentifier(descriptor.driveId, "drv")) return;
    std::optional<std::string> name = usableFolderName(descriptor.mountName);
    if (!name || !mounted(*name, entry.fileName)) return;
    // For a listed Drive, the descriptor's own mount name and kind set the map entry. This can
    // overwrite the name that expectFolder stored for the same id and kind.
    const bool listed = std::any_of(in_.drives.begin(), in_.drives.end(),
                                    [&](const Drive& d) { return d.id == descriptor.driveId; });
    if (listed) {
      (descriptor.effectiveKind() == Kind::proxies ? out_.connectedProxyMounts
                                                   : out_.connectedMounts)[descriptor.driveId] =
          *name;
      return;
    }
    // An unlisted Drive's folder is reported once, and not at all when a listed Drive's mount
    // already holds that folder name. For example, two descriptors both naming "Team" give one
    // "Team" entry.
    const auto holds = [&](const std::map<std::string, std::string>& map) {
      return std::any_of(map.begin(), map.end(),
                         [&](const auto& kv) { return kv.second == *name; });
    };
    if (holds(out_.connectedMounts) || holds(out_.connectedProxyMounts) ||
        std::find(out_.unauthorizedMounts.begin(), out_.unauthorizedMounts.end(), *name) !=
            out_.unauthorizedMounts.end()) {
      return;
    }
    out_.unauthorizedMounts.push_back(*name);
  }

  // Only the topmost mount at a path can be unmounted by naming the path:
  // a volume of ours hidden under another file system is left alone.
  void findStale() {
    // order keeps each mount point once, at its first appearance. topmost keeps the last entry at
    // each point, because a later entry is mounted over an earlier one.
    std::vector<std::string> order;
    std::map<std::string, const MountTableEntry*> topmost;
    for (const MountTableEntry& entry : in_.table) {
      if (!topmost.contains(entry.mountPoint)) order.push_back(entry.mountPoint);
      topmost[entry.mountPoint] = &entry;
    }
    const std::string ours = mountTableType(in_.fileSystemShortName);
    for (const std::string& point : order) {
      // Only the topmost entry decides. A volume of ours with another file system mounted over it
      // is skipped.
      if (topmost[point]->fileSystemType != ours) continue;
      // An empty descriptorDirectory turns this check off, so every volume of our type is
      // considered.
      if (!in_.descriptorDirectory.empty() && !fromOurDescriptors(topmost[point]->source)) {
        continue;  // another user's, or another installation's
      }
      // The root's own mount point lacks the prefix's trailing "/", so it is never under the root
      // and counts as stale. A folder directly in the root is kept only if a pass explained it.
      const bool underRoot = point.size() > prefix_.size() && point.starts_with(prefix_);
      if (!underRoot || !explained_.contains(point)) out_.staleMountPoints.push_back(point);
    }
  }

  // Compares the source's parent folder, resolved where possible, with descriptorDirectory, which
  // currentReconciliationInputs resolved the same way, so paths reached through links still match.
  bool fromOurDescriptors(const std::string& source) const {
    std::error_code error;
    std::filesystem::path folder = std::filesystem::path(source).parent_path();
    const std::filesystem::path real = std::filesystem::weakly_canonical(folder, error);
    if (!error) folder = real;
    return folder == std::filesystem::path(in_.descriptorDirectory);
  }

  const MountReconciliationInputs& in_;
  std::string prefix_;
  std::set<std::string> explained_;
  MountReconciliation out_;
};

}  // namespace

MountReconciliation reconcileMounts(const MountReconciliationInputs& inputs) {
  return Reconciler(inputs).run();
}

MountReconciliationInputs currentReconciliationInputs(
    const MountPlaces& places, std::vector<Drive> drives,
    std::map<std::string, std::string> folderNames,
    std::optional<std::vector<MountTableEntry>> table) {
  MountReconciliationInputs in;
  // An unreadable table becomes an empty one, so nothing is found mounted or stale.
  if (!table) table = readMountTable();
  in.table = std::move(table).value_or(std::vector<MountTableEntry>{});
  std::filesystem::path root = places.mountRootLocation();
  try {
    // mountRoot() may create the root and can throw. The location from mountRootLocation() stays
    // in use when it fails.
    root = places.mountRoot();
  } catch (const Error&) {
    // Nothing can be mounted in a root that cannot be made, and a mount
    // reports that failure itself; the location still tells stale volumes
    // apart. Not logged: every poll reconciles and would log it again.
  }
  // Spelled as the table spells paths, so that the prefix and folder comparisons match.
  in.realMountRoot = realMountRootPath(root);
  in.descriptors = listDescriptorFiles(places.descriptorDirectory());
  in.drives = std::move(drives);
  in.folderNames = std::move(folderNames);
  in.fileSystemShortName = fileSystemShortName();
  std::error_code error;
  const std::filesystem::path descriptors =
      std::filesystem::weakly_canonical(places.descriptorDirectory(), error);
  // If resolving fails, the path is kept as given.
  in.descriptorDirectory = error ? places.descriptorDirectory().string() : descriptors.string();
  return in;
}

std::vector<DescriptorFileEntry> listDescriptorFiles(const std::filesystem::path& folder) {
  std::vector<DescriptorFileEntry> entries;
  std::error_code error;
  // With an error code, a folder that cannot be opened yields no entries, and a failure while
  // advancing ends the listing with the entries read so far.
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    // Only ".twdrive" files are read. Other names are listed with no content.
    entries.push_back(
        {name, name.ends_with(".twdrive") ? readWholeFile(it->path()) : std::nullopt});
  }
  return entries;
}

}  // namespace varnel
