#pragma once

// Turning every volume off for an application update and choosing what to
// turn on again after it: the parts that need none of the model's state
// besides the maps it hands in. The model applies the outcome (its maps,
// alerts, log events and the remount record) itself.
#include <exception>
#include <map>
#include <string>
#include <vector>

#include "Shared/Records/Drive.h"
#include "Shared/Records/MountDescriptor.h"
#include "Varnel/Model/VolumeMounter.h"

namespace varnel {

// One mounted volume: which Drive, which kind, its folder under the root.
struct MountEntry {
  MountDescriptor::Kind kind = MountDescriptor::Kind::drive;
  std::string driveId;
  std::string mountName;
  bool operator==(const MountEntry&) const = default;
};

// The outcome of one unmount attempt: no error when it succeeded.
// (AppModel::UpdateDisconnect.)
struct UpdateDisconnect {
  MountEntry volume;
  std::exception_ptr error;
};

struct UpdateUnmountOutcome {
  std::vector<UpdateDisconnect> records;
  // The no-longer-authorized folders that were unmounted; a failure there
  // leaves no record.
  std::vector<std::string> unmountedUnauthorized;
};

// One entry per map entry, in the map's order. (How unmountAllForUpdate lists them.)
std::vector<MountEntry> mountEntries(const std::map<std::string, std::string>& mounts,
                                     MountDescriptor::Kind kind);

// Unmounts the proxies volumes, then the Drive volumes, then the
// no-longer-authorized folders, one at a time and each waited for; a
// failure does not stop the series. Blocks its thread for the whole series:
// AppModel::unmountAllNow() calls it on the main thread with the maps as
// they are; AppModel::disconnectAllForUpdate() calls it off the main thread
// with copies of them taken at its start, then runs its finishing step on
// the main thread with the outcome.
UpdateUnmountOutcome unmountAllForUpdate(const VolumeMounter& mounter,
                                         const std::map<std::string, std::string>& proxyMounts,
                                         const std::map<std::string, std::string>& driveMounts,
                                         const std::vector<std::string>& unauthorizedMounts);

// The remount identifiers of the volumes unmounted, in record order: the
// Drive identifier, with "#proxies" behind it for a proxies volume. What
// the finishing step hands to UpdateRemountRecord::remember.
std::vector<std::string> remountIdentifiers(const std::vector<UpdateDisconnect>& records);

// What is still mounted, for the updater's "… is still in use": the proxies
// folder names sorted by plain byte order, then for each mounted Drive
// volume in the map's order the Drive's name from `drives` (its folder name
// when the list has no such Drive), then the unauthorized folder names.
// (AppModel::mountedDrivesForUpdate.)
std::vector<std::string> mountedDrivesForUpdate(
    const std::map<std::string, std::string>& proxyMounts,
    const std::map<std::string, std::string>& driveMounts, const std::vector<Drive>& drives,
    const std::vector<std::string>& unauthorizedMounts);

// The Drives to turn on again after an update: those whose identifier
// `driveIdsToRemount` holds, in its order (UpdateRemountRecord::drives),
// and, in the order of `drives`, those whose proxies identifier it holds.
// (AppModel::remountAfterUpdate, the remount step of AppModel::refreshDrives.)
struct RemountPlan {
  std::vector<Drive> drives;
  std::vector<Drive> proxies;
};
RemountPlan remountPlan(const std::vector<std::string>& driveIdsToRemount,
                        const std::vector<Drive>& drives);

}  // namespace varnel
