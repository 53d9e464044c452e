// Keeping the picture of mounted volumes in step with the system: volumes
// come and go without the host (ejected in the file manager, unmounted at
// logout, mounted by another copy), so about every 30 s and after every
// Drive-list load the three maps are rebuilt from the mount table and the
// descriptor files. Nothing here is shown to the user, except a Drive whose
// daemon died: no system service brings a FUSE daemon back, so the host
// looks on every polling pass, mounts it again, and says so.
#include "Shared/Base/Error.h"
#include "Shared/Support/Configuration.h"
#include "Shared/Support/SyncPoint.h"
#include "Varnel/Model/AppModel.h"
#include "Varnel/Model/MountLiveness.h"
#include "Varnel/Model/MountNames.h"
#include "Varnel/Model/MountReconciliation.h"

namespace varnel {
namespace {

// How long a probe waits for a volume's answer; one that answers later is
// alive, only slow.
constexpr std::chrono::milliseconds kProbeWait{2000};

struct DeadVolume {
  std::string driveId;
  MountDescriptor::Kind kind;
  std::string folderName;
};

}  // namespace

ModelTask<> AppModel::restartDeadVolumes(std::vector<Drive> drives) {
  if (!mounter_) co_return;
  // Only the listed Drives' volumes: they are the ones a descriptor and the
  // Drive list explain, so the ones that can be mounted again.
  const MountReconciliation picture = varnel::reconcileMounts(
      currentReconciliationInputs(mounter_->places(), drives, mountFolderNames_, mountTable_()));
  co_await restartDeadMounts(std::move(drives), picture.connectedMounts,
                             picture.connectedProxyMounts);
}

ModelTask<> AppModel::restartDeadMounts(std::vector<Drive> drives, MountMap driveMounts,
                                        MountMap proxyMounts) {
  if (!mounter_) co_return;
  const std::string root = realMountRootPath(mounter_->places().mountRootLocation());
  std::vector<DeadVolume> volumes;
  std::vector<std::string> points;
  for (const auto& [kind, map] : {std::pair{MountDescriptor::Kind::drive, &driveMounts},
                                  std::pair{MountDescriptor::Kind::proxies, &proxyMounts}}) {
    for (const auto& [driveId, folderName] : *map) {
      if (busyDriveIds_.contains(driveId)) continue;  // its operation settles it
      volumes.push_back({driveId, kind, folderName});
      std::string point = root;
      point.append("/").append(folderName);
      points.push_back(std::move(point));
    }
  }
  if (points.empty()) co_return;
  auto probe = offMain([points] { return disconnectedMountPoints(points, kProbeWait); });
  const std::vector<std::string> dead = co_await probe;
  if (dead.empty()) co_return;

  std::map<std::string, std::pair<bool, bool>> remount;  // Drive volume, proxies volume
  for (std::size_t i = 0; i < volumes.size(); ++i) {
    if (std::find(dead.begin(), dead.end(), points[i]) == dead.end()) continue;
    const DeadVolume& volume = volumes[i];
    // Not serving from now on, whether or not the unmount below succeeds:
    // its folder fails every call.
    const bool driveVolume = volume.kind == MountDescriptor::Kind::drive;
    if (driveVolume) {
      mutateConnectedMounts([&](MountMap& mounts) { mounts.erase(volume.driveId); });
    } else {
      mutateConnectedProxyMounts([&](MountMap& mounts) { mounts.erase(volume.driveId); });
    }
    // Lazily: whatever still has the folder open cannot keep it mounted.
    try {
      auto wait = detached(mounter_->unmountLazilyDetached(volume.folderName));
      co_await wait;
    } catch (...) {
      logger_.error("dead_mount_unmount_failed",
                    {LogField::priv("path", points[i]),
                     LogField::priv("error", describe(std::current_exception()))});
      continue;
    }
    logger_.notice("dead_mount_unmounted", {LogField::priv("path", points[i])});
    if (driveVolume) {
      remount[volume.driveId].first = true;
    } else {
      remount[volume.driveId].second = true;
    }
  }
  for (const auto& entry : remount) {
    const std::string& driveId = entry.first;
    const auto listed =
        std::find_if(drives.begin(), drives.end(), [&](const Drive& d) { return d.id == driveId; });
    if (listed != drives.end()) {
      start(remountDeadVolumes(*listed, entry.second.first, entry.second.second));
    }
  }
}

ModelTask<> AppModel::remountDeadVolumes(Drive drive, bool driveVolume, bool proxiesVolume) {
  if (busyDriveIds_.contains(drive.id)) co_return;
  TEST_SYNC_POINT("AppModel::remountDeadVolumes");
  // The Drive volume first: the proxies volume is only offered beside it.
  if (driveVolume) co_await connect(drive, false);
  if (proxiesVolume) co_await connectProxies(drive, false);
  const bool driveBack = !driveVolume || connectedMounts_.contains(drive.id);
  const bool proxiesBack = !proxiesVolume || connectedProxyMounts_.contains(drive.id);
  const bool back = driveBack && proxiesBack;
  logger_.notice(back ? "dead_mount_remounted" : "dead_mount_remount_failed",
                 {LogField::priv("drive", drive.id)});
  if (back) {
    unrestartedVolumes_.erase(drive.id);
  } else {
    // Nobody else brings it back: the next pass tries again.
    unrestartedVolumes_[drive.id] = {!driveBack, !proxiesBack};
    co_return;  // the mount's own alert says why
  }
  const std::string detail =
      "The program serving its folder had stopped, so " + appDisplayName() + " mounted it again.";
  mutateDriveAlerts([&](std::map<std::string, StorageAlert>& alerts) {
    alerts[drive.id] =
        StorageAlert{drive.name + " was mounted again", detail, std::nullopt, std::nullopt};
  });
  if (!replica_.valid()) co_return;
  try {
    auto write = offReplica(
        [id = drive.id, name = drive.name, detail](const std::shared_ptr<AppReplicaStore>& store) {
          if (store) {
            store->connection().writeActivity(ActivityKind::driveRestarted, id, std::nullopt, name,
                                              detail, std::nullopt, std::nullopt);
          }
        });
    co_await write;
  } catch (...) {
    // The alert above already tells the user; only the activity entry is lost.
    logger_.dropped(LogLevel::notice, "drive_restart_activity_failed",
                    {LogField::priv("drive", drive.id)});
  }
  co_await refresh();
}

void AppModel::retryUnrestartedVolumes(const std::vector<Drive>& drives) {
  for (auto entry = unrestartedVolumes_.begin(); entry != unrestartedVolumes_.end();) {
    const std::string& driveId = entry->first;
    const auto listed =
        std::find_if(drives.begin(), drives.end(), [&](const Drive& d) { return d.id == driveId; });
    // Turned on meanwhile, by the user or an earlier retry.
    const bool driveVolume = entry->second.first && !connectedMounts_.contains(driveId);
    const bool proxiesVolume = entry->second.second && !connectedProxyMounts_.contains(driveId);
    if (listed == drives.end() || (!driveVolume && !proxiesVolume)) {
      entry = unrestartedVolumes_.erase(entry);
      continue;
    }
    // An operation on it still runs (this retry's from the last pass too).
    if (!busyDriveIds_.contains(driveId)) {
      start(remountDeadVolumes(*listed, driveVolume, proxiesVolume));
    }
    ++entry;
  }
}

void AppModel::reconcileMounts(const std::vector<Drive>& drives) {
  TEST_SYNC_POINT("AppModel::reconcileMounts");
  if (!mounter_) {
    // No home folder, so no mount root: nothing can be ours.
    setConnectedMounts({});
    setConnectedProxyMounts({});
    setUnauthorizedMounts({});
    return;
  }
  const MountReconciliation plan = varnel::reconcileMounts(
      currentReconciliationInputs(mounter_->places(), drives, mountFolderNames_, mountTable_()));
  unmountStaleMounts(plan.staleMountPoints);
  setConnectedMounts(plan.connectedMounts);
  setConnectedProxyMounts(plan.connectedProxyMounts);
  setUnauthorizedMounts(plan.unauthorizedMounts);
}

void AppModel::unmountStaleMounts(const std::vector<std::string>& mountPoints) {
  for (const std::string& point : mountPoints) {
    try {
      mounter_->unmountMountPoint(point);
      logger_.notice("stale_mount_unmounted", {LogField::priv("path", point)});
    } catch (...) {
      logger_.error("stale_mount_unmount_failed",
                    {LogField::priv("path", point),
                     LogField::priv("error", describe(std::current_exception()))});
    }
  }
}

}  // namespace varnel
