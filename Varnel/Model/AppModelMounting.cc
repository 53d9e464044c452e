// Turning Drives and their proxies volumes on and off, the mount root and
// the tools that mount and unmount, the extension check, and the install
// location. Every Drive operation claims its Drive in busyDriveIds before
// its first suspension, so two operations on one Drive never overlap while
// operations on different Drives do.
#include <cerrno>
#include <cstdlib>

#include "Shared/Base/Error.h"
#include "Shared/Support/Configuration.h"
#include "Shared/Support/SyncPoint.h"
#include "Varnel/Model/AppConfiguration.h"
#include "Varnel/Model/AppModel.h"
#include "Varnel/Model/ExtensionRegistration.h"
#include "Varnel/Model/MountNames.h"

namespace varnel {
namespace {

using Kind = MountDescriptor::Kind;

// How often turning the proxy folders off looks whether a busy Drive is free.
constexpr ModelClock::Duration kBusyPoll = std::chrono::milliseconds(100);

}  // namespace

// ---- Folders and tools ----

const VolumeMounter& AppModel::mounter() const {
  if (!mounter_) throw PosixError(ENOENT, "no home folder");
  return *mounter_;
}

std::filesystem::path AppModel::mountRoot() { return mounter().places().mountRoot(); }

std::string AppModel::mountRootDisplayPath() const { return "~/" + mountRootName(); }

void AppModel::openMountRoot() {
  std::filesystem::path root;
  try {
    root = mountRoot();
  } catch (...) {
    return;  // Nothing to show, and nothing worth an alert.
  }
  if (showInFileManager_) showInFileManager_(root, false);
}

void AppModel::openDriveFolder(const std::string& driveId) {
  auto mounted = connectedMounts_.find(driveId);
  if (mounted == connectedMounts_.end()) return;
  std::filesystem::path root;
  try {
    root = mountRoot();
  } catch (...) {
    return;
  }
  if (showInFileManager_) showInFileManager_(root / mounted->second, false);
}

ModelTask<> AppModel::unmount(std::string mountName) {
  // The mount root is asked for here, on this thread; only the tool runs
  // elsewhere.
  auto wait = detached(mounter().unmountDetached(mountName));
  co_await wait;
}

// ---- Turning volumes on and off ----

void AppModel::beginDriveOperation(const std::string& driveId, bool keepAlert) {
  mutateBusyDriveIds([&](std::set<std::string>& ids) { ids.insert(driveId); });
  mutateActiveOperations([](std::int64_t& count) { ++count; });
  if (!keepAlert) clearDriveAlert(driveId);
}

void AppModel::clearDriveAlert(const std::string& driveId) {
  if (!driveAlerts_.contains(driveId)) return;
  mutateDriveAlerts([&](std::map<std::string, StorageAlert>& alerts) { alerts.erase(driveId); });
}

void AppModel::showDriveAlert(const std::string& driveId, StorageAlert alert) {
  const auto shown = driveAlerts_.find(driveId);
  if (shown != driveAlerts_.end() && shown->second == alert) return;
  mutateDriveAlerts(
      [&](std::map<std::string, StorageAlert>& alerts) { alerts[driveId] = std::move(alert); });
}

void AppModel::showDriveNotice(const std::string& driveId, StorageAlert notice) {
  // Told again, an equal notice stands its full time again.
  driveNotices_[driveId] = DriveNotice{notice, clock_->monotonicNow()};
  showDriveAlert(driveId, std::move(notice));
}

bool AppModel::driveAlertDismissible(const std::string& driveId) const {
  const auto notice = driveNotices_.find(driveId);
  const auto shown = driveAlerts_.find(driveId);
  return notice != driveNotices_.end() && shown != driveAlerts_.end() &&
         shown->second == notice->second.alert;
}

void AppModel::dismissDriveAlert(const std::string& driveId) {
  if (!driveAlertDismissible(driveId)) return;
  driveNotices_.erase(driveId);
  clearDriveAlert(driveId);
}

void AppModel::expireDriveNotices() {
  const ModelClock::Duration now = clock_->monotonicNow();
  std::vector<std::string> expired;
  for (auto entry = driveNotices_.begin(); entry != driveNotices_.end();) {
    const std::string& driveId = entry->first;
    if (!driveAlertDismissible(driveId)) {
      entry = driveNotices_.erase(entry);
      continue;
    }
    if (now - entry->second.shownAt >= kDriveNoticeLifetime) expired.push_back(driveId);
    ++entry;
  }
  for (const std::string& driveId : expired) dismissDriveAlert(driveId);
}

void AppModel::endDriveOperation(const std::string& driveId) {
  mutateBusyDriveIds([&](std::set<std::string>& ids) { ids.erase(driveId); });
  mutateActiveOperations([](std::int64_t& count) { --count; });
}

ModelTask<> AppModel::connect(Drive drive, bool showFolder, bool remount) {
  if (connectedMounts_.contains(drive.id) || busyDriveIds_.contains(drive.id)) co_return;
  // While the Drive is mounted again after its daemon died, its alert says
  // why the last try failed until this one has ended.
  const bool remounting = remounts_.contains(drive.id);
  beginDriveOperation(drive.id, remounting);
  if (revocationUnmountAttemptedDriveIds_.contains(drive.id)) {
    mutateRevocationUnmountAttemptedDriveIds(
        [&](std::set<std::string>& ids) { ids.erase(drive.id); });
  }
  std::exception_ptr failure;
  try {
    // The descriptor and mount point are written here; the helper runs on
    // a thread of its own.
    auto wait = detached(mounter().mountDetached(drive, Kind::drive, mountFolderNames_));
    const std::string folderName = co_await wait;
    mutateConnectedMounts([&](MountMap& mounts) { mounts[drive.id] = folderName; });
    if (remounting) clearDriveAlert(drive.id);
    co_await refresh();
    if (showFolder && showInFileManager_)
      showInFileManager_(mounter().places().mountRootLocation() / folderName, false);
    logger_.info("drive_connected", {LogField::priv("drive", drive.id)});
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    showDriveAlert(drive.id, remount ? StorageAlert::remountFailure(failure, drive.name)
                                     : StorageAlert::mountFailure(failure, drive.name));
    logger_.error("drive_connect_failed",
                  {LogField::priv("drive", drive.id), LogField::priv("error", describe(failure))});
  }
  endDriveOperation(drive.id);
}

ModelTask<> AppModel::connectProxies(Drive drive, bool showFolder, bool remount) {
  if (!canShowProxies(drive) || connectedProxyMounts_.contains(drive.id) ||
      busyDriveIds_.contains(drive.id)) {
    co_return;
  }
  const bool remounting = remounts_.contains(drive.id);
  beginDriveOperation(drive.id, remounting);
  std::exception_ptr failure;
  bool switchedOffMeanwhile = false;
  try {
    auto wait = detached(mounter().mountDetached(drive, Kind::proxies, mountFolderNames_));
    const std::string folderName = co_await wait;
    mutateConnectedProxyMounts([&](MountMap& mounts) { mounts[drive.id] = folderName; });
    if (remounting) clearDriveAlert(drive.id);
    logger_.info("proxies_connected", {LogField::priv("drive", drive.id)});
    switchedOffMeanwhile = !proxyFoldersEnabled_;
    if (!switchedOffMeanwhile) {
      co_await refresh();
      if (showFolder && showInFileManager_) {
        showInFileManager_(mounter().places().mountRootLocation() / folderName, false);
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    const std::string name = proxiesVolumeName(drive);
    showDriveAlert(drive.id, remount ? StorageAlert::remountFailure(failure, name)
                                     : StorageAlert::mountFailure(failure, name));
    logger_.error("proxies_connect_failed",
                  {LogField::priv("drive", drive.id), LogField::priv("error", describe(failure))});
  }
  endDriveOperation(drive.id);
  // The switch went off while the helper ran: the volume goes again, in
  // an operation of its own now that the Drive is free.
  if (switchedOffMeanwhile) start(disconnectProxies(drive.id));
}

ModelTask<> AppModel::disconnect(std::string driveId) {
  auto mounted = connectedMounts_.find(driveId);
  if (mounted == connectedMounts_.end() || busyDriveIds_.contains(driveId)) co_return;
  const std::string folderName = mounted->second;
  if (connectedProxyMounts_.contains(driveId)) {
    co_await disconnectProxies(driveId);
    // The proxies volume stayed (its alert shows why): so does the Drive.
    if (connectedProxyMounts_.contains(driveId)) co_return;
    // Something else took the Drive while the proxies volume went.
    if (busyDriveIds_.contains(driveId)) co_return;
  }
  beginDriveOperation(driveId);
  std::exception_ptr failure;
  try {
    co_await unmount(folderName);
    mutateConnectedMounts([&](MountMap& mounts) { mounts.erase(driveId); });
    if (revocationUnmountAttemptedDriveIds_.contains(driveId)) {
      mutateRevocationUnmountAttemptedDriveIds(
          [&](std::set<std::string>& ids) { ids.erase(driveId); });
    }
    co_await refresh();
    logger_.info("drive_disconnected", {LogField::priv("mount", folderName)});
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    const std::optional<Drive> listed = drive(driveId);
    mutateDriveAlerts([&](std::map<std::string, StorageAlert>& alerts) {
      alerts[driveId] = StorageAlert::unmountFailure(failure, listed ? listed->name : folderName);
    });
    logger_.error("drive_disconnect_failed", {LogField::priv("error", describe(failure))});
  }
  endDriveOperation(driveId);
}

ModelTask<> AppModel::disconnectProxies(std::string driveId) {
  auto mounted = connectedProxyMounts_.find(driveId);
  if (mounted == connectedProxyMounts_.end() || busyDriveIds_.contains(driveId)) co_return;
  const std::string folderName = mounted->second;
  beginDriveOperation(driveId);
  std::exception_ptr failure;
  try {
    co_await unmount(folderName);
    mutateConnectedProxyMounts([&](MountMap& mounts) { mounts.erase(driveId); });
    co_await refresh();
    logger_.info("proxies_disconnected", {LogField::priv("drive", driveId)});
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    mutateDriveAlerts([&](std::map<std::string, StorageAlert>& alerts) {
      alerts[driveId] = StorageAlert::unmountFailure(failure, folderName);
    });
    logger_.error("proxies_disconnect_failed",
                  {LogField::priv("drive", driveId), LogField::priv("error", describe(failure))});
  }
  endDriveOperation(driveId);
}

ModelTask<> AppModel::disconnectMount(std::string mountName) {
  mutateActiveOperations([](std::int64_t& count) { ++count; });
  setActionAlert(std::nullopt);
  std::exception_ptr failure;
  try {
    co_await unmount(mountName);
    if (std::find(unauthorizedMounts_.begin(), unauthorizedMounts_.end(), mountName) !=
        unauthorizedMounts_.end()) {
      mutateUnauthorizedMounts(
          [&](std::vector<std::string>& names) { std::erase(names, mountName); });
    }
    logger_.info("drive_disconnected", {LogField::priv("mount", mountName)});
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    setActionAlert(StorageAlert::unmountFailure(failure, mountName));
    logger_.error("drive_disconnect_failed", {LogField::priv("error", describe(failure))});
  }
  mutateActiveOperations([](std::int64_t& count) { --count; });
}

void AppModel::setProxyFoldersEnabled(bool value) {
  if (value == proxyFoldersEnabled_) return;
  storeProxyFoldersEnabled(value);
  defaults_->setValue("experimentalProxyFolders", value);
  logger_.info("experimental_proxy_folders", {LogField::flag("enabled", value)});
  // Proxies volumes come on one by one, by the user's hand.
  if (!value) start(turnProxyVolumesOff());
}

ModelTask<> AppModel::turnProxyVolumesOff() {
  // The map is read afresh on every pass: a volume mounted meanwhile goes
  // too, and one whose unmount failed is not tried again.
  std::set<std::string> handled;
  while (!proxyFoldersEnabled_) {
    std::optional<std::string> next;
    for (const auto& entry : connectedProxyMounts_) {
      if (!handled.contains(entry.first)) {
        next = entry.first;
        break;
      }
    }
    if (!next) co_return;
    handled.insert(*next);
    while (busyDriveIds_.contains(*next)) co_await clock_->sleep(this, kBusyPoll);
    if (proxyFoldersEnabled_) co_return;
    co_await disconnectProxies(*next);
  }
}

bool AppModel::canShowProxies(const Drive& drive) const {
  return proxyFoldersEnabled_ && connectedMounts_.contains(drive.id);
}

}  // namespace varnel
