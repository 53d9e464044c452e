/*
 * Works from maps of Drive identifier to mount folder name that the caller passes in.
 * unmountAllForUpdate turns both maps into MountEntry lists and unmounts each through the
 * VolumeMounter, keeping each volume's error. remountIdentifiers keeps only the records without an
 * error, and remountPlan later turns stored identifiers back into Drives.
 */
#include "Varnel/Model/UpdateUnmount.h"

#include <algorithm>

#include "Shared/Base/Logger.h"
#include "Varnel/Model/MountNames.h"
#include "Varnel/Model/UpdateRemountRecord.h"

namespace varnel {

using Kind = MountDescriptor::Kind;

std::vector<MountEntry> mountEntries(const std::map<std::string, std::string>& mounts, Kind kind) {
  std::vector<MountEntry> entries;
  entries.reserve(mounts.size());
  for (const auto& [driveId, mountName] : mounts) entries.push_back({kind, driveId, mountName});
  return entries;
}

UpdateUnmountOutcome unmountAllForUpdate(const VolumeMounter& mounter,
                                         const std::map<std::string, std::string>& proxyMounts,
                                         const std::map<std::string, std::string>& driveMounts,
                                         const std::vector<std::string>& unauthorizedMounts) {
  UpdateUnmountOutcome outcome;
  // Proxies entries come first, so they are unmounted before any Drive volume; within each kind
  // the order is the map's key order, by Drive identifier.
  std::vector<MountEntry> volumes = mountEntries(proxyMounts, Kind::proxies);
  for (MountEntry& entry : mountEntries(driveMounts, Kind::drive))
    volumes.push_back(std::move(entry));
  for (MountEntry& volume : volumes) {
    std::exception_ptr error;
    try {
      mounter.unmount(volume.mountName);
    } catch (...) {
      error = std::current_exception();
    }
    outcome.records.push_back({std::move(volume), error});
  }
  for (const std::string& name : unauthorizedMounts) {
    try {
      mounter.unmount(name);
      // Added only after unmount returns, so a throw leaves the name out of unmountedUnauthorized.
      outcome.unmountedUnauthorized.push_back(name);
    } catch (...) {
      // Still mounted and still listed: the result says so.
      Logger("host").dropped(LogLevel::error, "unauthorized_unmount_failed",
                             {LogField::priv("mount", name)});
    }
  }
  return outcome;
}

std::vector<std::string> remountIdentifiers(const std::vector<UpdateDisconnect>& records) {
  std::vector<std::string> ids;
  for (const UpdateDisconnect& record : records) {
    // A volume whose unmount failed gives no identifier, so it is not remembered for remounting.
    if (!record.error) ids.push_back(mountIdentifier(record.volume.driveId, record.volume.kind));
  }
  return ids;
}

std::vector<std::string> mountedDrivesForUpdate(
    const std::map<std::string, std::string>& proxyMounts,
    const std::map<std::string, std::string>& driveMounts, const std::vector<Drive>& drives,
    const std::vector<std::string>& unauthorizedMounts) {
  std::vector<std::string> proxies;
  proxies.reserve(proxyMounts.size());
  for (const auto& entry : proxyMounts) proxies.push_back(entry.second);
  // Only the proxies names are sorted; Drive names are appended afterwards in map key order.
  std::sort(proxies.begin(), proxies.end());
  std::vector<std::string> names = std::move(proxies);
  for (const auto& entry : driveMounts) {
    const std::string& driveId = entry.first;
    const auto listed =
        std::find_if(drives.begin(), drives.end(), [&](const Drive& d) { return d.id == driveId; });
    // A Drive missing from drives falls back to its folder name, so each mounted Drive volume
    // yields exactly one name.
    names.push_back(listed != drives.end() ? listed->name : entry.second);
  }
  names.insert(names.end(), unauthorizedMounts.begin(), unauthorizedMounts.end());
  return names;
}

RemountPlan remountPlan(const std::vector<std::string>& driveIdsToRemount,
                        const std::vector<Drive>& drives) {
  RemountPlan plan;
  plan.drives = UpdateRemountRecord::drives(driveIdsToRemount, drives);
  for (const Drive& drive : drives) {
    // Each Drive is looked up by its proxies identifier. With driveIdsToRemount {"a", "b#proxies"}
    // and Drives a and b, plan.drives is {a} and plan.proxies is {b}.
    if (std::find(driveIdsToRemount.begin(), driveIdsToRemount.end(),
                  mountIdentifier(drive.id, Kind::proxies)) != driveIdsToRemount.end()) {
      plan.proxies.push_back(drive);
    }
  }
  return plan;
}

}  // namespace varnel
