// Keeping the picture of mounted volumes in step with the system: volumes
// come and go without the host (ejected in the file manager, unmounted at
// logout, mounted by another copy), so about every 30 s and after every
// Drive-list load the three maps are rebuilt from the mount table and the
// descriptor files. Nothing here is shown to the user, except a Drive whose
// daemon died: no system service brings a FUSE daemon back, so the host
// looks on every polling pass, mounts it again, and says so.
#include <tuple>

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
    const bool driveVolume = volume.kind == MountDescriptor::Kind::drive;
    // Being mounted again from now on, so the Drive counts as on while it
    // is: noted before it leaves its map, which views follow. A new death
    // is tried again at once.
    DeadVolumeRemount& noted = remounts_[volume.driveId];
    (driveVolume ? noted.driveVolume : noted.proxiesVolume) = true;
    noted.retry.reset();
    followRemounts();
    // Not serving from now on, whether or not the unmount below succeeds:
    // its folder fails every call.
    if (driveVolume) {
      mutateConnectedMounts([&](MountMap& mounts) { mounts.erase(volume.driveId); });
    } else {
      mutateConnectedProxyMounts([&](MountMap& mounts) { mounts.erase(volume.driveId); });
    }
    // Lazily: whatever still has the folder open cannot keep it mounted.
    std::exception_ptr unmountFailure;
    try {
      auto wait = detached(mounter_->unmountLazilyDetached(volume.folderName));
      co_await wait;
    } catch (...) {
      unmountFailure = std::current_exception();
    }
    if (unmountFailure) {
      logger_.error(
          "dead_mount_unmount_failed",
          {LogField::priv("path", points[i]), LogField::priv("error", describe(unmountFailure))});
      // Still in the mount table: the next reconciliation lists it and
      // the next pass finds it dead again.
      if (auto entry = remounts_.find(volume.driveId); entry != remounts_.end()) {
        (driveVolume ? entry->second.driveVolume : entry->second.proxiesVolume) = false;
        if (!entry->second.driveVolume && !entry->second.proxiesVolume) remounts_.erase(entry);
        followRemounts();
      }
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
    } else {
      remounts_.erase(driveId);
      followRemounts();
    }
  }
}

ModelTask<> AppModel::remountDeadVolumes(Drive drive, bool driveVolume, bool proxiesVolume) {
  // An operation on it still runs: the next pass tries again.
  if (busyDriveIds_.contains(drive.id)) co_return;
  TEST_SYNC_POINT("AppModel::remountDeadVolumes");
  // The Drive volume first: the proxies volume is only offered beside it.
  if (driveVolume) co_await connect(drive, false, true);
  if (proxiesVolume) co_await connectProxies(drive, false, true);
  const bool driveBack = !driveVolume || connectedMounts_.contains(drive.id);
  const bool proxiesBack = !proxiesVolume || connectedProxyMounts_.contains(drive.id);
  const bool back = driveBack && proxiesBack;
  logger_.notice(back ? "dead_mount_remounted" : "dead_mount_remount_failed",
                 {LogField::priv("drive", drive.id)});
  const auto entry = remounts_.find(drive.id);
  if (!back) {
    // Let go meanwhile (signed out, or no longer listed): nothing waits.
    if (entry == remounts_.end()) co_return;
    // Nobody else brings it back: a later pass tries again, each time
    // after a longer wait. The mount's own alert says why it failed.
    entry->second.driveVolume = !driveBack;
    entry->second.proxiesVolume = !proxiesBack;
    entry->second.retry.failed(clock_->monotonicNow());
    followRemounts();
    // Its uploads wait for it from now on: no longer counted as under way.
    if (!driveBack) co_await refresh();
    co_return;
  }
  if (entry != remounts_.end()) {
    remounts_.erase(entry);
    followRemounts();
  }
  const std::string detail =
      "The program serving its folder had stopped, so " + appDisplayName() + " mounted it again.";
  // Told beside a Drive that serves again: a notice, which the Activity
  // entry below outlasts.
  showDriveNotice(drive.id, StorageAlert{drive.name + " was mounted again", detail, std::nullopt,
                                         std::nullopt});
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
  const ModelClock::Duration now = clock_->monotonicNow();
  std::vector<std::tuple<Drive, bool, bool>> due;
  for (auto entry = remounts_.begin(); entry != remounts_.end();) {
    const std::string& driveId = entry->first;
    const auto listed =
        std::find_if(drives.begin(), drives.end(), [&](const Drive& d) { return d.id == driveId; });
    // Turned on meanwhile, by the user or an earlier retry.
    const bool driveVolume = entry->second.driveVolume && !connectedMounts_.contains(driveId);
    // A proxies volume is offered only beside its Drive, and only while
    // proxy folders are on.
    const bool proxiesVolume = entry->second.proxiesVolume &&
                               !connectedProxyMounts_.contains(driveId) && proxyFoldersEnabled_ &&
                               (driveVolume || connectedMounts_.contains(driveId));
    if (listed == drives.end() || (!driveVolume && !proxiesVolume)) {
      entry = remounts_.erase(entry);
      continue;
    }
    entry->second.driveVolume = driveVolume;
    entry->second.proxiesVolume = proxiesVolume;
    // An operation on it still runs (this retry's from an earlier pass too).
    if (!busyDriveIds_.contains(driveId) && entry->second.retry.elapsed(now)) {
      due.emplace_back(*listed, driveVolume, proxiesVolume);
    }
    ++entry;
  }
  followRemounts();
  // Started once the walk is over: a remount may end before its first
  // suspension and change remounts_.
  for (auto& [drive, driveVolume, proxiesVolume] : due) {
    start(remountDeadVolumes(std::move(drive), driveVolume, proxiesVolume));
  }
}

void AppModel::followRemounts() {
  std::set<std::string> ids;
  std::set<std::string> failed;
  for (const auto& [driveId, remount] : remounts_) {
    if (!remount.driveVolume) continue;
    ids.insert(driveId);
    if (remount.retry.scheduled()) failed.insert(driveId);
  }
  setRemountFailedDriveIds(std::move(failed));
  setRemountingDriveIds(std::move(ids));
}

void AppModel::reconcileMounts(const std::vector<Drive>& drives) {
  TEST_SYNC_POINT("AppModel::reconcileMounts");
  mountsKnown_ = true;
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
