// The properties' setters and in-place mutators: a whole value is
// announced only when it differs; an in-place change always is.
#include "Varnel/Model/AppModel.h"

namespace varnel {

// The signal hangs on what driveList_.setRows reports, not on a comparison made here; when setRows
// returns false, views hear nothing.
void AppModel::setDrives(std::vector<Drive> value) {
  if (driveList_.setRows(std::move(value))) emit drivesChanged();
}

// Edits a copy of the rows and hands it back through setRows, whose result is ignored. So
// drivesChanged goes out even when the change leaves every row as it was, for example a change
// that edits nothing.
void AppModel::mutateDrives(const std::function<void(std::vector<Drive>&)>& change) {
  std::vector<Drive> drives = driveList_.rows();
  change(drives);
  driveList_.setRows(std::move(drives));
  emit drivesChanged();
}

// The negated == form needs only operator== from the type, so every setter below can use it.
// std::move on a bool is a plain copy.
void AppModel::setDrivesLoaded(bool value) {
  if (!(value == drivesLoaded_)) {
    drivesLoaded_ = std::move(value);
    emit drivesLoadedChanged();
  }
}

void AppModel::setLaunchChecked(bool value) {
  if (!(value == launchChecked_)) {
    launchChecked_ = std::move(value);
    emit launchCheckedChanged();
  }
}

// The name is read before account_ is replaced, so the hook sees the old account. runAccountHook
// runs on every call, even when the value is equal and no signal went out: setting the same
// profile twice runs the hook twice with the same name.
void AppModel::setAccount(std::optional<AccountProfile> value) {
  const std::optional<std::string> before = accountName(account_);
  if (!(value == account_)) {
    account_ = std::move(value);
    emit accountChanged();
  }
  runAccountHook(before);
}

void AppModel::setHasConnectedDrive(bool value) {
  if (!(value == hasConnectedDrive_)) {
    hasConnectedDrive_ = std::move(value);
    emit hasConnectedDriveChanged();
  }
}

void AppModel::setTrashedNodes(std::vector<StorageNode> value) {
  if (!(value == trashedNodes_)) {
    trashedNodes_ = std::move(value);
    emit trashedNodesChanged();
  }
}

// recordFirstConnectionIfNeeded runs on every call, changed or not, just as it does after each
// in-place change below.
void AppModel::setConnectedMounts(MountMap value) {
  if (!(value == connectedMounts_)) {
    connectedMounts_ = std::move(value);
    emit connectedMountsChanged();
  }
  recordFirstConnectionIfNeeded();
}

// The map is edited in place, so there is no before and after to compare. Connecting and
// disconnecting a Drive add and erase single entries through this method, each followed by a
// signal and the first-connection check.
void AppModel::mutateConnectedMounts(const std::function<void(MountMap&)>& change) {
  change(connectedMounts_);
  emit connectedMountsChanged();
  recordFirstConnectionIfNeeded();
}

// Writes only the member and its signal. setProxyFoldersEnabled also stores the setting in the
// defaults and, when switching off, starts turnProxyVolumesOff. Calling this method directly skips
// both.
void AppModel::storeProxyFoldersEnabled(bool value) {
  if (!(value == proxyFoldersEnabled_)) {
    proxyFoldersEnabled_ = std::move(value);
    emit proxyFoldersEnabledChanged();
  }
}

// Unlike the Drive mounts, a proxies mount never goes through recordFirstConnectionIfNeeded, here
// or in mutateConnectedProxyMounts.
void AppModel::setConnectedProxyMounts(MountMap value) {
  if (!(value == connectedProxyMounts_)) {
    connectedProxyMounts_ = std::move(value);
    emit connectedProxyMountsChanged();
  }
}

// connectProxies reads proxyFoldersEnabled_ right after adding its entry here, to find out whether
// the switch went off while the helper ran.
void AppModel::mutateConnectedProxyMounts(const std::function<void(MountMap&)>& change) {
  change(connectedProxyMounts_);
  emit connectedProxyMountsChanged();
}

void AppModel::setProxyFolders(std::vector<ProxyFolderStatus> value) {
  if (!(value == proxyFolders_)) {
    proxyFolders_ = std::move(value);
    emit proxyFoldersChanged();
  }
}

void AppModel::setMountFolderNames(MountMap value) {
  if (!(value == mountFolderNames_)) {
    mountFolderNames_ = std::move(value);
    emit mountFolderNamesChanged();
  }
}

void AppModel::setUnauthorizedMounts(std::vector<std::string> value) {
  if (!(value == unauthorizedMounts_)) {
    unauthorizedMounts_ = std::move(value);
    emit unauthorizedMountsChanged();
  }
}

// disconnectMount calls this only after finding the name in the list, so std::erase always removes
// something and the signal reports a real change.
void AppModel::mutateUnauthorizedMounts(
    const std::function<void(std::vector<std::string>&)>& change) {
  change(unauthorizedMounts_);
  emit unauthorizedMountsChanged();
}

void AppModel::setDiagnostics(std::vector<DiagnosticEvent> value) {
  if (!(value == diagnostics_)) {
    diagnostics_ = std::move(value);
    emit diagnosticsChanged();
  }
}

// As with the Drives, the signal follows the result of activityList_.setRows. nudgeFinder reads
// activity().front() as the newest event when it sets its mark.
void AppModel::setActivity(std::vector<ActivityEvent> value) {
  if (activityList_.setRows(std::move(value))) emit activityChanged();
}

void AppModel::setLastPullAt(std::optional<Date> value) {
  if (!(value == lastPullAt_)) {
    lastPullAt_ = std::move(value);
    emit lastPullAtChanged();
  }
}

// nudgeFinder moves this mark forward on every run. While it is empty, the next run collects no
// changed events and only sets the mark to the newest activity time.
void AppModel::setFinderNudgeMark(std::optional<Date> value) {
  if (!(value == finderNudgeMark_)) {
    finderNudgeMark_ = std::move(value);
    emit finderNudgeMarkChanged();
  }
}

void AppModel::setTransfers(std::vector<ActiveTransfer> value) {
  if (transferList_.setRows(std::move(value))) emit transfersChanged();
}

void AppModel::setProblems(std::vector<StorageProblem> value) {
  if (problemList_.setRows(std::move(value))) emit problemsChanged();
}

void AppModel::setRetryAtByOperation(std::map<std::string, Date> value) {
  if (!(value == retryAtByOperation_)) {
    retryAtByOperation_ = std::move(value);
    emit retryAtByOperationChanged();
  }
}

void AppModel::setPendingOperationCountByDrive(std::map<std::string, std::int64_t> value) {
  if (!(value == pendingOperationCountByDrive_)) {
    pendingOperationCountByDrive_ = std::move(value);
    emit pendingOperationCountByDriveChanged();
  }
}

void AppModel::setPendingOperationCount(std::int64_t value) {
  if (!(value == pendingOperationCount_)) {
    pendingOperationCount_ = std::move(value);
    emit pendingOperationCountChanged();
  }
}

void AppModel::setActiveUploadCount(std::int64_t value) {
  if (!(value == activeUploadCount_)) {
    activeUploadCount_ = std::move(value);
    emit activeUploadCountChanged();
  }
}

void AppModel::setIsOffline(bool value) {
  if (!(value == isOffline_)) {
    isOffline_ = std::move(value);
    emit isOfflineChanged();
  }
}

void AppModel::setSyncStall(std::optional<SyncPullStall> value) {
  if (!(value == syncStall_)) {
    syncStall_ = std::move(value);
    emit syncStallChanged();
  }
}

void AppModel::setAwaitingPullAfterSignIn(bool value) {
  if (!(value == awaitingPullAfterSignIn_)) {
    awaitingPullAfterSignIn_ = std::move(value);
    emit awaitingPullAfterSignInChanged();
  }
}

void AppModel::setLastRefreshedAt(std::optional<Date> value) {
  if (!(value == lastRefreshedAt_)) {
    lastRefreshedAt_ = std::move(value);
    emit lastRefreshedAtChanged();
  }
}

void AppModel::setCacheBytes(std::int64_t value) {
  if (!(value == cacheBytes_)) {
    cacheBytes_ = std::move(value);
    emit cacheBytesChanged();
  }
}

void AppModel::setCacheLimitBytes(std::int64_t value) {
  if (!(value == cacheLimitBytes_)) {
    cacheLimitBytes_ = std::move(value);
    emit cacheLimitBytesChanged();
  }
}

void AppModel::setStorageUsedBytes(std::optional<std::int64_t> value) {
  if (!(value == storageUsedBytes_)) {
    storageUsedBytes_ = std::move(value);
    emit storageUsedBytesChanged();
  }
}

void AppModel::setStorageLimitBytes(std::optional<std::int64_t> value) {
  if (!(value == storageLimitBytes_)) {
    storageLimitBytes_ = std::move(value);
    emit storageLimitBytesChanged();
  }
}

// disconnectMount clears the alert with nullopt before it unmounts. An equal alert set again
// raises no second signal.
void AppModel::setActionAlert(std::optional<StorageAlert> value) {
  if (!(value == actionAlert_)) {
    actionAlert_ = std::move(value);
    emit actionAlertChanged();
  }
}

void AppModel::setDriveAlerts(std::map<std::string, StorageAlert> value) {
  if (!(value == driveAlerts_)) {
    driveAlerts_ = std::move(value);
    emit driveAlertsChanged();
  }
}

// clearDriveAlert and showDriveAlert check the map first, so they call this only when an entry
// really goes or changes. The unmount failure paths call it directly and always signal, even when
// they write the same alert again.
void AppModel::mutateDriveAlerts(
    const std::function<void(std::map<std::string, StorageAlert>&)>& change) {
  change(driveAlerts_);
  emit driveAlertsChanged();
}

void AppModel::setRefreshAlert(std::optional<StorageAlert> value) {
  if (!(value == refreshAlert_)) {
    refreshAlert_ = std::move(value);
    emit refreshAlertChanged();
  }
}

void AppModel::setExtensionRegistered(bool value) {
  if (!(value == extensionRegistered_)) {
    extensionRegistered_ = std::move(value);
    emit extensionRegisteredChanged();
  }
}

void AppModel::setOtherInstalledCopies(std::vector<std::filesystem::path> value) {
  if (!(value == otherInstalledCopies_)) {
    otherInstalledCopies_ = std::move(value);
    emit otherInstalledCopiesChanged();
  }
}

void AppModel::setHasCredentials(bool value) {
  if (!(value == hasCredentials_)) {
    hasCredentials_ = std::move(value);
    emit hasCredentialsChanged();
  }
}

// busyDriveIds_ is the claim set. connect, connectProxies, disconnect and disconnectProxies return
// at once when their Drive is in it, and turnProxyVolumesOff polls it until the Drive is free.
void AppModel::setBusyDriveIds(std::set<std::string> value) {
  if (!(value == busyDriveIds_)) {
    busyDriveIds_ = std::move(value);
    emit busyDriveIdsChanged();
  }
}

// beginDriveOperation inserts and endDriveOperation erases through this method. Each signals even
// when the id was already there, or was already gone.
void AppModel::mutateBusyDriveIds(const std::function<void(std::set<std::string>&)>& change) {
  change(busyDriveIds_);
  emit busyDriveIdsChanged();
}

void AppModel::setActiveOperations(std::int64_t value) {
  if (!(value == activeOperations_)) {
    activeOperations_ = std::move(value);
    emit activeOperationsChanged();
  }
}

// No bound is checked. The count stays balanced only because each drive operation pairs
// beginDriveOperation with endDriveOperation, and disconnectMount pairs its own increment and
// decrement on every path, since both failure and success reach the decrement.
void AppModel::mutateActiveOperations(const std::function<void(std::int64_t&)>& change) {
  change(activeOperations_);
  emit activeOperationsChanged();
}

void AppModel::setSigningIn(bool value) {
  if (!(value == signingIn_)) {
    signingIn_ = std::move(value);
    emit signingInChanged();
  }
}

void AppModel::setDriveIdsToRemount(std::vector<std::string> value) {
  if (!(value == driveIdsToRemount_)) {
    driveIdsToRemount_ = std::move(value);
    emit driveIdsToRemountChanged();
  }
}

void AppModel::setRemountingDriveIds(std::set<std::string> value) {
  if (!(value == remountingDriveIds_)) {
    remountingDriveIds_ = std::move(value);
    emit remountingDriveIdsChanged();
  }
}

void AppModel::setRemountFailedDriveIds(std::set<std::string> value) {
  if (!(value == remountFailedDriveIds_)) {
    remountFailedDriveIds_ = std::move(value);
    emit remountFailedDriveIdsChanged();
  }
}

// connect and disconnect call this only after finding the id in the set, so each erase removes an
// entry before the signal goes out.
void AppModel::mutateRevocationUnmountAttemptedDriveIds(
    const std::function<void(std::set<std::string>&)>& change) {
  change(revocationUnmountAttemptedDriveIds_);
  emit revocationUnmountAttemptedDriveIdsChanged();
}

void AppModel::setOrganizationIds(std::vector<std::string> value) {
  if (!(value == organizationIds_)) {
    organizationIds_ = std::move(value);
    emit organizationIdsChanged();
  }
}

// Like the other whole-value setters, an equal value changes nothing and raises no signal.
void AppModel::setCredentialsRejected(bool value) {
  if (!(value == credentialsRejected_)) {
    credentialsRejected_ = std::move(value);
    emit credentialsRejectedChanged();
  }
}
}  // namespace varnel
