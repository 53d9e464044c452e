// Making the file manager re-read the folders that changed on the service:
// a marker file created and removed at once in each such folder of every
// mounted volume of the Drive. Both volume kinds take a name beginning with
// ".tw-finder-refresh" as a passing pseudo item, never listed or uploaded.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "Shared/Base/Error.h"
#include "Shared/Base/FileUtil.h"
#include "Shared/Support/Configuration.h"
#include "Varnel/Model/AppModel.h"
#include "Varnel/Model/MountNames.h"
#include "Varnel/Model/MountTable.h"

namespace varnel {
namespace {

const char kMarkerName[] = ".tw-finder-refresh";

bool isRemoteKind(ActivityKind kind) {
  switch (kind) {
    case ActivityKind::remoteAdded:
    case ActivityKind::remoteUpdated:
    case ActivityKind::remoteRenamed:
    case ActivityKind::remoteMoved:
    case ActivityKind::remoteTrashed:
    case ActivityKind::remoteRestored:
    case ActivityKind::remoteBatch: return true;
    default: return false;
  }
}

// Folder names come from the service's data: one that would step out of
// the volume or name no folder of it makes the whole path unusable.
std::optional<std::filesystem::path> below(const std::filesystem::path& root,
                                           const std::vector<std::string>& names) {
  std::filesystem::path folder = root;
  for (const std::string& name : names) {
    if (name.empty() || name == "." || name == ".." ||
        name.find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
      return std::nullopt;
    }
    folder /= name;
  }
  return folder;
}

void insertBelow(std::set<std::filesystem::path>& targets,
                 const std::vector<std::filesystem::path>& roots,
                 const std::vector<std::string>& names) {
  for (const std::filesystem::path& root : roots) {
    if (std::optional<std::filesystem::path> folder = below(root, names)) targets.insert(*folder);
  }
}

template <typename T, typename F>
std::optional<T> orNothing(F read) {
  try {
    return read();
  } catch (...) {
    return std::nullopt;
  }
}

// The folder names from the Drive's top level down to the node; nothing
// when the chain cannot be read.
std::optional<std::vector<std::string>> pathOf(AppReplicaStore& store, const std::string& nodeId) {
  try {
    return store.pathComponents(nodeId);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

bool AppModel::isVolumeMounted(const std::string& mountName, const std::string& resourceName) {
  std::filesystem::path root;
  try {
    root = mountRoot();
  } catch (...) {
    return false;
  }
  const std::optional<std::vector<MountTableEntry>> table = readMountTable();
  if (!table) return false;
  return varnel::isVolumeMounted(*table, realMountRootPath(root), mountName, resourceName,
                                 fileSystemShortName());
}

std::set<std::filesystem::path> AppModel::nudgeTargets(AppReplicaStore& store,
                                                       const NudgeWork& work) {
  static const std::vector<std::filesystem::path> kNoRoots;
  std::set<std::filesystem::path> targets;
  for (const ActivityEvent& event : work.changedEvents) {
    auto found = work.volumeRoots.find(event.driveId);
    const std::vector<std::filesystem::path>& roots =
        found == work.volumeRoots.end() ? kNoRoots : found->second;
    const auto everyRoot = [&] { targets.insert(roots.begin(), roots.end()); };
    if (event.kind == ActivityKind::remoteBatch || !event.nodeId) {
      everyRoot();
      continue;
    }
    std::optional<StorageNode> row;
    try {
      row = store.nodeRow(*event.nodeId);
    } catch (...) {
      // Every root is nudged instead, which covers the item's folder too.
      // Not logged: one failing replica would log once per changed item.
    }
    if (!row) {
      everyRoot();
      continue;
    }
    const StorageNode& node = *row;
    if (!node.parentId) {
      everyRoot();
    } else {
      const std::optional<std::vector<std::string>> path = pathOf(store, *node.parentId);
      if (!path) {
        // The folder of the moved-out-of detail is not looked for either.
        everyRoot();
        continue;
      }
      insertBelow(targets, roots, *path);
    }
    if (event.kind == ActivityKind::remoteMoved && event.detail) {
      const std::optional<std::vector<std::string>> from = pathOf(store, *event.detail);
      if (from) insertBelow(targets, roots, *from);
    }
  }
  for (const AppReplicaStore::ProxyFolder& folder : work.readyProxyFolders) {
    auto found = work.proxiesRoots.find(folder.first);
    if (found == work.proxiesRoots.end()) continue;
    if (!folder.second) {
      targets.insert(found->second);
      continue;
    }
    const std::optional<std::vector<std::string>> path = pathOf(store, *folder.second);
    if (path) insertBelow(targets, {found->second}, *path);
  }
  return targets;
}

std::int64_t AppModel::touchRefreshMarkers(const std::set<std::filesystem::path>& folders) {
  std::int64_t failures = 0;
  for (const std::filesystem::path& folder : folders) {
    const std::filesystem::path marker = folder / kMarkerName;
    // Never through a link, and never a file that was there before: only a
    // marker made here is removed again.
    const int fd =
        ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      ++failures;
      continue;
    }
    ::close(fd);
    ::unlink(marker.c_str());
  }
  return failures;
}

ModelTask<> AppModel::nudgeFinder(std::vector<AppReplicaStore::ProxyFolder> readyProxyFolders) {
  if (!replica_.valid()) co_return;
  const Date baseline = finderNudgeMark_ ? *finderNudgeMark_
                                         : (activity().empty() ? Date::fromSecondsSince1970(-6.2e10)
                                                               : activity().front().timestamp);
  NudgeWork work;
  if (finderNudgeMark_) {
    for (const ActivityEvent& event : activity()) {
      if (event.timestamp > baseline && isRemoteKind(event.kind)) {
        work.changedEvents.push_back(event);
      }
    }
  }
  // The first run after a start or a reset only catches up.
  setFinderNudgeMark(activity().empty() ? baseline
                                        : std::max(baseline, activity().front().timestamp));
  if (work.changedEvents.empty() && readyProxyFolders.empty()) co_return;

  std::vector<std::string> driveIds;
  const auto addDrive = [&](const std::string& id) {
    if (std::find(driveIds.begin(), driveIds.end(), id) == driveIds.end()) driveIds.push_back(id);
  };
  for (const ActivityEvent& event : work.changedEvents) addDrive(event.driveId);
  for (const AppReplicaStore::ProxyFolder& folder : readyProxyFolders) addDrive(folder.first);

  std::optional<std::filesystem::path> root;
  for (const std::string& driveId : driveIds) {
    for (MountDescriptor::Kind kind :
         {MountDescriptor::Kind::drive, MountDescriptor::Kind::proxies}) {
      const std::string resource = descriptorFileName(driveId, kind);
      const std::optional<std::string> bytes = readWholeFile(descriptorDirectory_ / resource);
      if (!bytes) continue;
      const std::optional<MountDescriptor> descriptor =
          orNothing<MountDescriptor>([&] { return MountDescriptor::decode(*bytes); });
      if (!descriptor) continue;
      // The folder name must be one folder directly under the mount root.
      if (!below({}, {descriptor->mountName})) continue;
      if (!isVolumeMounted(descriptor->mountName, resource)) continue;
      if (!root) root = orNothing<std::filesystem::path>([&] { return mountRoot(); });
      if (!root) continue;
      const std::filesystem::path volume = *root / descriptor->mountName;
      work.volumeRoots[driveId].push_back(volume);
      if (kind == MountDescriptor::Kind::proxies) work.proxiesRoots[driveId] = volume;
    }
  }
  if (work.volumeRoots.empty()) co_return;
  work.readyProxyFolders = std::move(readyProxyFolders);

  // Not awaited: the next refresh need not wait for the file manager.
  workers_.start([replica = replica_, work = std::move(work), logger = logger_] {
    const std::shared_ptr<AppReplicaStore> store = openedReplica(replica);
    if (!store) return;
    const std::set<std::filesystem::path> targets = nudgeTargets(*store, work);
    const std::int64_t failures = touchRefreshMarkers(targets);
    logger.info("finder_nudge",
                {LogField::num("directories", static_cast<std::int64_t>(targets.size())),
                 LogField::num("events", static_cast<std::int64_t>(work.changedEvents.size())),
                 LogField::num("failures", failures)});
  });
}

}  // namespace varnel
