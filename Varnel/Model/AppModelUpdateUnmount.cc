// Every volume off before an application update replaces the bundle that
// holds the extension, the record of what went (in the user defaults,
// across the relaunch), and the remount of it by the relaunched
// application's first successful Drive-list load. None of this claims
// Drives or counts as a user operation: the remount gets both from
// connect and connectProxies.
#include "Shared/Base/Error.h"
#include "Varnel/Model/AppModel.h"
#include "Varnel/Model/MountNames.h"
#include "Varnel/Model/SystemTool.h"

namespace varnel {
namespace {

using Kind = MountDescriptor::Kind;

}  // namespace

ModelTask<bool> AppModel::disconnectAllForUpdate() {
  // The maps as they are now: volumes mounted during the call are not
  // attempted. The series runs on a thread of its own, one tool at a
  // time, and the outcome is applied here.
  UpdateUnmountOutcome outcome;  // without a home folder nothing was mounted
  if (mounter_) {
    auto wait = detached(runDetached<UpdateUnmountOutcome>(
        [mounter = *mounter_, proxies = connectedProxyMounts_, drives = connectedMounts_,
         unauthorized = unauthorizedMounts_] {
          return unmountAllForUpdate(mounter, proxies, drives, unauthorized);
        }));
    outcome = co_await wait;
  }
  co_return finishUpdateDisconnect(outcome);
}

bool AppModel::unmountAllNow() {
  // Without a home folder nothing was ever mounted by this model.
  return finishUpdateDisconnect(mounter_
                                    ? unmountAllForUpdate(*mounter_, connectedProxyMounts_,
                                                          connectedMounts_, unauthorizedMounts_)
                                    : UpdateUnmountOutcome{});
}

bool AppModel::finishUpdateDisconnect(const UpdateUnmountOutcome& outcome) {
  for (const UpdateDisconnect& record : outcome.records) {
    const MountEntry& volume = record.volume;
    const bool proxies = volume.kind == Kind::proxies;
    if (!record.error) {
      if (proxies) {
        mutateConnectedProxyMounts([&](MountMap& mounts) { mounts.erase(volume.driveId); });
      } else {
        mutateConnectedMounts([&](MountMap& mounts) { mounts.erase(volume.driveId); });
      }
      if (driveAlerts_.contains(volume.driveId)) {
        mutateDriveAlerts(
            [&](std::map<std::string, StorageAlert>& alerts) { alerts.erase(volume.driveId); });
      }
      logger_.info("update_drive_disconnected",
                   {LogField::priv("drive", volume.driveId), LogField::flag("proxies", proxies)});
      continue;
    }
    std::string name = volume.mountName;
    if (!proxies) {
      if (std::optional<Drive> listed = drive(volume.driveId)) name = listed->name;
    }
    mutateDriveAlerts([&](std::map<std::string, StorageAlert>& alerts) {
      alerts[volume.driveId] = StorageAlert::unmountFailure(record.error, name);
    });
    logger_.notice("update_drive_disconnect_failed",
                   {LogField::priv("drive", volume.driveId), LogField::flag("proxies", proxies),
                    LogField::priv("error", describe(record.error))});
  }
  remountRecord_.remember(remountIdentifiers(outcome.records));
  if (!outcome.unmountedUnauthorized.empty()) {
    mutateUnauthorizedMounts([&](std::vector<std::string>& names) {
      for (const std::string& gone : outcome.unmountedUnauthorized) std::erase(names, gone);
    });
  }
  return connectedMounts_.empty() && connectedProxyMounts_.empty() && unauthorizedMounts_.empty();
}

std::vector<std::string> AppModel::mountedDrivesForUpdate() const {
  return varnel::mountedDrivesForUpdate(connectedProxyMounts_, connectedMounts_, drives(),
                                        unauthorizedMounts_);
}

ModelTask<> AppModel::remountAfterUpdate(std::vector<Drive> drives) {
  if (driveIdsToRemount_.empty()) co_return;
  const RemountPlan plan = remountPlan(driveIdsToRemount_, drives);
  // Emptied before anything is mounted; whatever the mounts do, nothing
  // puts it back.
  setDriveIdsToRemount({});
  for (const Drive& drive : plan.drives) {
    logger_.info("update_drive_remounting", {LogField::priv("drive", drive.id)});
    co_await connect(drive);
  }
  if (!proxyFoldersEnabled_) {
    if (!plan.proxies.empty()) {
      logger_.info("update_proxies_not_remounted",
                   {LogField::num("count", static_cast<std::int64_t>(plan.proxies.size())),
                    LogField::pub("reason", "disabled")});
    }
    co_return;
  }
  for (const Drive& drive : plan.proxies) co_await connectProxies(drive);
}

}  // namespace varnel
