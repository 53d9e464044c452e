#pragma once

// The host application's one model: the account and its Drives, what is
// mounted, what the shared replica says about queued work and sync health,
// alerts and progress. The views read it through its properties and their
// change signals and hold no state of their own.
//
// Thread safety: a QObject of the GUI thread. Every property is read and
// written there, and every operation runs there; blocking work (replica
// reads, requests, credential-file reads) runs on the model's worker pool
// and its results are assigned on the GUI thread after it finishes.
//
// Change rule: `setX` stores a whole value and emits `xChanged()` only when
// it differs from the stored one (`operator==`); `mutateX` changes a
// collection or counter in place and always emits. The Drives, activity,
// transfers and problems are kept in item models (driveList() and the
// others) that announce each row inserted, removed, moved or changed before
// the list's `xChanged()`. After every assignment
// of `account` the settings file's "accountName" follows a changed name;
// after every change of `connectedMounts` the first non-empty map records
// that a Drive was connected.
//
// The operations are coroutines (ModelTask); `start()` runs one from the
// GUI thread without waiting. Destroying the model waits for the worker
// pool, then ends every operation still under way.
#include <QObject>
#include <QSettings>
#include <QThreadPool>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Shared/Base/Date.h"
#include "Shared/Base/Logger.h"
#include "Shared/Client/APIClient.h"
#include "Shared/Client/HttpSession.h"
#include "Shared/Credentials/TarnWorksCredentialFile.h"
#include "Shared/Records/ActiveTransfer.h"
#include "Shared/Records/ActivityEvent.h"
#include "Shared/Records/DiagnosticEvent.h"
#include "Shared/Records/Drive.h"
#include "Shared/Records/MountDescriptor.h"
#include "Shared/Records/ProxyFolderStatus.h"
#include "Shared/Records/StorageNode.h"
#include "Shared/Records/StorageProblem.h"
#include "Shared/Records/StorageSettings.h"
#include "Shared/Records/SyncPullStall.h"
#include "Shared/Replica/AppReplicaStore.h"
#include "Varnel/Model/ActivityListModel.h"
#include "Varnel/Model/DetachedWait.h"
#include "Varnel/Model/DriveListModel.h"
#include "Varnel/Model/ExtensionRegistration.h"
#include "Varnel/Model/ModelClock.h"
#include "Varnel/Model/ModelTask.h"
#include "Varnel/Model/MountTable.h"
#include "Varnel/Model/MountTools.h"
#include "Varnel/Model/OAuthController.h"
#include "Varnel/Model/ProblemListModel.h"
#include "Varnel/Model/RetryBackoff.h"
#include "Varnel/Model/SettingsWriter.h"
#include "Varnel/Model/StorageAlert.h"
#include "Varnel/Model/TransferListModel.h"
#include "Varnel/Model/UpdateRemountRecord.h"
#include "Varnel/Model/UpdateUnmount.h"
#include "Varnel/Model/VolumeMounter.h"

namespace varnel {

class AppModel final : public QObject {
  Q_OBJECT
  // What the status lines show, with one change signal for all of them.
  Q_PROPERTY(StatusKind statusKind READ statusKind NOTIFY statusChanged)
  Q_PROPERTY(std::string statusTitle READ statusTitle NOTIFY statusChanged)
  Q_PROPERTY(std::string statusDetail READ statusDetail NOTIFY statusChanged)
  // Every stored property, read-only to Qt (the model's own setters and
  // operations change them), with its change signal.
  Q_PROPERTY(std::vector<Drive> drives READ drives NOTIFY drivesChanged)
  Q_PROPERTY(bool drivesLoaded READ drivesLoaded NOTIFY drivesLoadedChanged)
  Q_PROPERTY(bool launchChecked READ launchChecked NOTIFY launchCheckedChanged)
  Q_PROPERTY(std::optional<AccountProfile> account READ account NOTIFY accountChanged)
  Q_PROPERTY(bool hasConnectedDrive READ hasConnectedDrive NOTIFY hasConnectedDriveChanged)
  Q_PROPERTY(std::vector<StorageNode> trashedNodes READ trashedNodes NOTIFY trashedNodesChanged)
  Q_PROPERTY(MountMap connectedMounts READ connectedMounts NOTIFY connectedMountsChanged)
  Q_PROPERTY(bool proxyFoldersEnabled READ proxyFoldersEnabled NOTIFY proxyFoldersEnabledChanged)
  Q_PROPERTY(
      MountMap connectedProxyMounts READ connectedProxyMounts NOTIFY connectedProxyMountsChanged)
  Q_PROPERTY(
      std::vector<ProxyFolderStatus> proxyFolders READ proxyFolders NOTIFY proxyFoldersChanged)
  Q_PROPERTY(MountMap mountFolderNames READ mountFolderNames NOTIFY mountFolderNamesChanged)
  Q_PROPERTY(std::vector<std::string> unauthorizedMounts READ unauthorizedMounts NOTIFY
                 unauthorizedMountsChanged)
  Q_PROPERTY(std::vector<DiagnosticEvent> diagnostics READ diagnostics NOTIFY diagnosticsChanged)
  Q_PROPERTY(std::vector<ActivityEvent> activity READ activity NOTIFY activityChanged)
  Q_PROPERTY(std::optional<Date> lastPullAt READ lastPullAt NOTIFY lastPullAtChanged)
  Q_PROPERTY(std::optional<Date> finderNudgeMark READ finderNudgeMark NOTIFY finderNudgeMarkChanged)
  Q_PROPERTY(std::vector<ActiveTransfer> transfers READ transfers NOTIFY transfersChanged)
  Q_PROPERTY(std::vector<StorageProblem> problems READ problems NOTIFY problemsChanged)
  Q_PROPERTY(std::map<std::string, Date> retryAtByOperation READ retryAtByOperation NOTIFY
                 retryAtByOperationChanged)
  Q_PROPERTY(std::int64_t pendingOperationCount READ pendingOperationCount NOTIFY
                 pendingOperationCountChanged)
  Q_PROPERTY(std::map<std::string, std::int64_t> pendingOperationCountByDrive READ
                 pendingOperationCountByDrive NOTIFY pendingOperationCountByDriveChanged)
  Q_PROPERTY(std::int64_t activeUploadCount READ activeUploadCount NOTIFY activeUploadCountChanged)
  Q_PROPERTY(bool isOffline READ isOffline NOTIFY isOfflineChanged)
  Q_PROPERTY(std::optional<SyncPullStall> syncStall READ syncStall NOTIFY syncStallChanged)
  Q_PROPERTY(bool awaitingPullAfterSignIn READ awaitingPullAfterSignIn NOTIFY
                 awaitingPullAfterSignInChanged)
  Q_PROPERTY(std::optional<Date> lastRefreshedAt READ lastRefreshedAt NOTIFY lastRefreshedAtChanged)
  Q_PROPERTY(std::int64_t cacheBytes READ cacheBytes NOTIFY cacheBytesChanged)
  Q_PROPERTY(std::int64_t cacheLimitBytes READ cacheLimitBytes NOTIFY cacheLimitBytesChanged)
  Q_PROPERTY(
      bool crashReportingEnabled READ crashReportingEnabled NOTIFY crashReportingEnabledChanged)
  Q_PROPERTY(std::optional<std::int64_t> storageUsedBytes READ storageUsedBytes NOTIFY
                 storageUsedBytesChanged)
  Q_PROPERTY(std::optional<std::int64_t> storageLimitBytes READ storageLimitBytes NOTIFY
                 storageLimitBytesChanged)
  Q_PROPERTY(std::optional<StorageAlert> actionAlert READ actionAlert NOTIFY actionAlertChanged)
  Q_PROPERTY(
      std::map<std::string, StorageAlert> driveAlerts READ driveAlerts NOTIFY driveAlertsChanged)
  Q_PROPERTY(std::optional<StorageAlert> refreshAlert READ refreshAlert NOTIFY refreshAlertChanged)
  Q_PROPERTY(bool extensionRegistered READ extensionRegistered NOTIFY extensionRegisteredChanged)
  Q_PROPERTY(std::vector<std::filesystem::path> otherInstalledCopies READ otherInstalledCopies
                 NOTIFY otherInstalledCopiesChanged)
  Q_PROPERTY(ExtensionRegistration extensionCheck READ extensionCheck NOTIFY extensionCheckChanged)
  Q_PROPERTY(bool hasCredentials READ hasCredentials NOTIFY hasCredentialsChanged)
  Q_PROPERTY(std::set<std::string> busyDriveIds READ busyDriveIds NOTIFY busyDriveIdsChanged)
  Q_PROPERTY(std::int64_t activeOperations READ activeOperations NOTIFY activeOperationsChanged)
  Q_PROPERTY(bool signingIn READ signingIn NOTIFY signingInChanged)
  Q_PROPERTY(std::vector<std::string> driveIdsToRemount READ driveIdsToRemount NOTIFY
                 driveIdsToRemountChanged)
  Q_PROPERTY(std::set<std::string> remountingDriveIds READ remountingDriveIds NOTIFY
                 remountingDriveIdsChanged)
  Q_PROPERTY(std::set<std::string> remountFailedDriveIds READ remountFailedDriveIds NOTIFY
                 remountFailedDriveIdsChanged)
  Q_PROPERTY(
      std::set<std::string> revocationUnmountAttemptedDriveIds READ
          revocationUnmountAttemptedDriveIds NOTIFY revocationUnmountAttemptedDriveIdsChanged)
  Q_PROPERTY(
      std::vector<std::string> organizationIds READ organizationIds NOTIFY organizationIdsChanged)
  Q_PROPERTY(bool credentialsRejected READ credentialsRejected NOTIFY credentialsRejectedChanged)

 public:
  using MountMap = std::map<std::string, std::string>;

  struct AccountProfile {
    std::optional<std::string> name;
    std::optional<std::string> email;
    bool operator==(const AccountProfile&) const = default;
  };
  struct Organization {
    std::string id;
    std::optional<std::string> name;
  };
  struct Usage {
    std::int64_t limitBytes = 0;
    std::int64_t usedBytes = 0;
  };

  // Everything the model takes from its surroundings. standard() is the
  // running application's; tests give their own folders, service and clock.
  struct Environment {
    // The app-group container; nothing when the system gives none.
    std::optional<std::filesystem::path> appGroupContainer;
    // Where the mount descriptors are kept.
    std::filesystem::path descriptorDirectory;
    std::string apiBaseURL;
    std::shared_ptr<HttpSession> http;
    // The user defaults; shared with whoever else writes them.
    std::shared_ptr<QSettings> defaults;
    std::shared_ptr<ModelClock> clock;
    CredentialFileOptions credentialFileOptions;
    bool legacyKeychain = true;
    std::filesystem::path bundlePath;  // the running executable
    std::filesystem::path homeDirectory;
    bool developmentBuild = false;
    // After a move to the install folder: starts the copy there once this
    // process has ended (throws when it cannot), then quits. Unset: the real
    // relaunch and QCoreApplication::quit(); tests record the calls.
    std::function<void(const std::filesystem::path& installFolder,
                       const std::filesystem::path& program)>
        startMovedCopy;
    std::function<void()> quitApplication;
    // The FUSE readiness check, run off the GUI thread. Unset:
    // checkExtensionRegistration() for this process.
    std::function<ExtensionRegistration()> checkExtension;
    // Tests start the polling loop themselves, on their own clock.
    bool startPolling = true;
    OAuthController::SessionFactory webSessions;
    // How long a sign-in waits for the browser to come back.
    std::chrono::steady_clock::duration signInDeadline = OAuthController::kCallbackDeadline;
    // The desktop's file manager and save dialog; the application gives
    // real ones, tests record the calls. Unset: nothing is shown and a save
    // counts as cancelled.
    //   showInFileManager(path, select): select=true shows the folder
    //   holding `path` with it selected, else opens `path` itself.
    std::function<void(const std::filesystem::path&, bool select)> showInFileManager;
    //   chooseSaveLocation(proposedName): the chosen file, or nothing when
    //   the user cancelled.
    std::function<std::optional<std::filesystem::path>(const std::string& proposedName)>
        chooseSaveLocation;
    // The mount helper and fusermount3. Unset: MountTools::forCurrentProcess().
    std::optional<MountTools> mountTools;
    // The system's mount table as reconciliation reads it; nothing when it
    // cannot be read. Unset: /proc/self/mountinfo. Tests cut it down to
    // their own folders, so reconciling never unmounts another test's
    // volume.
    std::function<std::optional<std::vector<MountTableEntry>>()> mountTable;

    static Environment standard();
  };

  // The wait between polling passes, and how often a pass also checks the
  // extension and reconciles the mounts.
  static constexpr ModelClock::Duration kPollInterval = std::chrono::seconds(2);
  static constexpr std::int64_t kExtensionCheckEvery = 15;
  // While the service refuses the credentials the file still holds, a new
  // attempt waits this long, doubling up to the cap, unless the file changes.
  static constexpr ModelClock::Duration kRejectedRetryFirst = std::chrono::seconds(30);
  static constexpr ModelClock::Duration kRejectedRetryCap = std::chrono::minutes(15);
  // A Drive-list load that did not reach the service (offline, or the
  // connection stalled) is loaded again by the polling loop after this
  // long, doubling up to the cap, until a load succeeds.
  static constexpr ModelClock::Duration kDrivesRetryFirst = std::chrono::seconds(2);
  static constexpr ModelClock::Duration kDrivesRetryCap = std::chrono::seconds(30);
  // A Drive whose daemon died and whose remount failed is mounted again
  // after this long, doubling up to the cap, until it is back.
  static constexpr ModelClock::Duration kRemountRetryFirst = std::chrono::seconds(2);
  static constexpr ModelClock::Duration kRemountRetryCap = std::chrono::seconds(30);
  // How long a Drive's notice (driveAlertDismissible()) stands unless the
  // user closes it first: it goes at the first polling pass after.
  static constexpr ModelClock::Duration kDriveNoticeLifetime = std::chrono::minutes(5);

  // Never fails: what cannot be set up stays absent (see the accessors).
  explicit AppModel(Environment environment = Environment::standard(), QObject* parent = nullptr);
  ~AppModel() override;

  // ---- Properties (AppModelProperties.cc) ----
  const std::vector<Drive>& drives() const { return driveList_.rows(); }
  void setDrives(std::vector<Drive> value);
  bool drivesLoaded() const { return drivesLoaded_; }
  void setDrivesLoaded(bool value);
  bool launchChecked() const { return launchChecked_; }
  void setLaunchChecked(bool value);
  const std::optional<AccountProfile>& account() const { return account_; }
  void setAccount(std::optional<AccountProfile> value);
  bool hasConnectedDrive() const { return hasConnectedDrive_; }
  void setHasConnectedDrive(bool value);
  const std::vector<StorageNode>& trashedNodes() const { return trashedNodes_; }
  void setTrashedNodes(std::vector<StorageNode> value);
  const MountMap& connectedMounts() const { return connectedMounts_; }
  void setConnectedMounts(MountMap value);
  void mutateConnectedMounts(const std::function<void(MountMap&)>& change);
  bool proxyFoldersEnabled() const { return proxyFoldersEnabled_; }
  const MountMap& connectedProxyMounts() const { return connectedProxyMounts_; }
  void setConnectedProxyMounts(MountMap value);
  const std::vector<ProxyFolderStatus>& proxyFolders() const { return proxyFolders_; }
  void setProxyFolders(std::vector<ProxyFolderStatus> value);
  const MountMap& mountFolderNames() const { return mountFolderNames_; }
  const std::vector<std::string>& unauthorizedMounts() const { return unauthorizedMounts_; }
  void setUnauthorizedMounts(std::vector<std::string> value);
  const std::vector<DiagnosticEvent>& diagnostics() const { return diagnostics_; }
  void setDiagnostics(std::vector<DiagnosticEvent> value);
  const std::vector<ActivityEvent>& activity() const { return activityList_.rows(); }
  void setActivity(std::vector<ActivityEvent> value);
  const std::optional<Date>& lastPullAt() const { return lastPullAt_; }
  void setLastPullAt(std::optional<Date> value);
  const std::optional<Date>& finderNudgeMark() const { return finderNudgeMark_; }
  void setFinderNudgeMark(std::optional<Date> value);
  const std::vector<ActiveTransfer>& transfers() const { return transferList_.rows(); }
  void setTransfers(std::vector<ActiveTransfer> value);
  const std::vector<StorageProblem>& problems() const { return problemList_.rows(); }
  void setProblems(std::vector<StorageProblem> value);
  const std::map<std::string, Date>& retryAtByOperation() const { return retryAtByOperation_; }
  void setRetryAtByOperation(std::map<std::string, Date> value);
  std::int64_t pendingOperationCount() const { return pendingOperationCount_; }
  void setPendingOperationCount(std::int64_t value);
  const std::map<std::string, std::int64_t>& pendingOperationCountByDrive() const {
    return pendingOperationCountByDrive_;
  }
  void setPendingOperationCountByDrive(std::map<std::string, std::int64_t> value);
  std::int64_t activeUploadCount() const { return activeUploadCount_; }
  void setActiveUploadCount(std::int64_t value);
  bool isOffline() const { return isOffline_; }
  void setIsOffline(bool value);
  const std::optional<SyncPullStall>& syncStall() const { return syncStall_; }
  void setSyncStall(std::optional<SyncPullStall> value);
  bool awaitingPullAfterSignIn() const { return awaitingPullAfterSignIn_; }
  void setAwaitingPullAfterSignIn(bool value);
  const std::optional<Date>& lastRefreshedAt() const { return lastRefreshedAt_; }
  void setLastRefreshedAt(std::optional<Date> value);
  std::int64_t cacheBytes() const { return cacheBytes_; }
  void setCacheBytes(std::int64_t value);
  std::int64_t cacheLimitBytes() const { return cacheLimitBytes_; }
  void setCacheLimitBytes(std::int64_t value);
  bool crashReportingEnabled() const { return crashReportingEnabled_; }
  void setCrashReportingEnabled(bool value);
  const std::optional<std::int64_t>& storageUsedBytes() const { return storageUsedBytes_; }
  void setStorageUsedBytes(std::optional<std::int64_t> value);
  const std::optional<std::int64_t>& storageLimitBytes() const { return storageLimitBytes_; }
  void setStorageLimitBytes(std::optional<std::int64_t> value);
  const std::optional<StorageAlert>& actionAlert() const { return actionAlert_; }
  void setActionAlert(std::optional<StorageAlert> value);
  const std::map<std::string, StorageAlert>& driveAlerts() const { return driveAlerts_; }
  void setDriveAlerts(std::map<std::string, StorageAlert> value);
  const std::optional<StorageAlert>& refreshAlert() const { return refreshAlert_; }
  void setRefreshAlert(std::optional<StorageAlert> value);
  bool extensionRegistered() const { return extensionRegistered_; }
  void setExtensionRegistered(bool value);
  const std::vector<std::filesystem::path>& otherInstalledCopies() const {
    return otherInstalledCopies_;
  }
  void setOtherInstalledCopies(std::vector<std::filesystem::path> value);
  // The last readiness check in full: which of its conditions are missing
  // (AppModelExtensionCheck.cc).
  const ExtensionRegistration& extensionCheck() const { return extensionCheck_; }
  bool hasCredentials() const { return hasCredentials_; }
  void setHasCredentials(bool value);
  const std::set<std::string>& busyDriveIds() const { return busyDriveIds_; }
  void setBusyDriveIds(std::set<std::string> value);
  void mutateBusyDriveIds(const std::function<void(std::set<std::string>&)>& change);
  std::int64_t activeOperations() const { return activeOperations_; }
  void setActiveOperations(std::int64_t value);
  void mutateActiveOperations(const std::function<void(std::int64_t&)>& change);
  bool signingIn() const { return signingIn_; }
  void setSigningIn(bool value);
  const std::vector<std::string>& driveIdsToRemount() const { return driveIdsToRemount_; }
  // The Drives whose volume is being mounted again after its daemon died:
  // the remount runs, or waits for its next try. They count as on until a
  // try has failed.
  const std::set<std::string>& remountingDriveIds() const { return remountingDriveIds_; }
  void setRemountingDriveIds(std::set<std::string> value);
  // Those of them whose last try failed: nothing is mounted on their
  // folder until a later try succeeds, so they count as off meanwhile.
  const std::set<std::string>& remountFailedDriveIds() const { return remountFailedDriveIds_; }
  void setRemountFailedDriveIds(std::set<std::string> value);
  const std::set<std::string>& revocationUnmountAttemptedDriveIds() const {
    return revocationUnmountAttemptedDriveIds_;
  }
  void mutateRevocationUnmountAttemptedDriveIds(
      const std::function<void(std::set<std::string>&)>& change);
  const std::vector<std::string>& organizationIds() const { return organizationIds_; }
  void setOrganizationIds(std::vector<std::string> value);
  // The service refused the credentials the shared file holds; they are
  // tried again only after a growing wait or once the file changes.
  bool credentialsRejected() const { return credentialsRejected_; }

  // The same lists as Qt item models: each announces the rows that changed,
  // with the same content as the vector above at every change signal.
  DriveListModel& driveList() { return driveList_; }
  ActivityListModel& activityList() { return activityList_; }
  TransferListModel& transferList() { return transferList_; }
  ProblemListModel& problemList() { return problemList_; }

  // ---- Constants ----
  bool runsOutsideApplications() const { return runsOutsideApplications_; }
  APIClient& api() const { return *api_; }
  const std::optional<std::filesystem::path>& appGroupContainer() const {
    return appGroupContainer_;
  }
  const std::filesystem::path& descriptorDirectory() const { return descriptorDirectory_; }
  // Nothing when the credential file cannot be opened; then `oauth()` is
  // nothing too.
  TarnWorksCredentialFile* credentials() const { return credentials_.get(); }
  OAuthController* oauth() const { return oauth_.get(); }
  // Nothing when the replica cannot be opened. Waits until the worker that
  // opens it is done: never for the GUI thread, whose replica calls all go
  // through offReplica().
  AppReplicaStore* store() const { return openedReplica(replica_).get(); }
  const Logger& logger() const { return logger_; }
  UpdateRemountRecord& remountRecord() { return remountRecord_; }
  ModelClock& clock() const { return *clock_; }
  // The user defaults the model was given.
  QSettings& defaults() const { return *defaults_; }

  // The first Drive with the identifier.
  std::optional<Drive> drive(const std::string& id) const;
  static const std::string& profileURL();
  static const std::string& webAppURL();

  // Runs `task` on the GUI thread without waiting for it; the model owns it
  // until it ends.
  void start(ModelTask<> task);

  // ---- Polling (AppModelPolling.cc) ----
  ModelTask<> pollLoop();
  ModelTask<> refreshExtension();

  // ---- Shared-account sync (AppModelAccountSync.cc) ----
  ModelTask<> syncSharedAccount();

  // ---- Replica refresh (AppModelRefresh.cc) ----
  struct ReplicaInputs {
    std::vector<std::string> mountedIds;
    std::vector<std::string> readingIds;
    std::vector<std::string> proxiesIds;
    std::optional<std::string> organizationId;
    std::int64_t readyMark = 0;
  };
  struct ReplicaState {
    std::optional<StorageOperationalSnapshot> snapshot;
    std::vector<DiagnosticEvent> diagnostics;
    std::vector<ActivityEvent> activity;
    std::optional<Date> lastPullAt;
    std::optional<SyncPullStall> syncStall;
    std::vector<ActiveTransfer> transfers;
    std::vector<StorageProblem> problems;
    std::vector<StorageNode> trash;
    std::vector<std::string> revokedDriveIds;
    std::optional<Usage> usage;
    std::vector<ProxyFolderStatus> proxyFolders;
    std::optional<AppReplicaStore::NewlyReadyProxies> proxiesReady;
    std::map<std::string, std::int64_t> pendingByDrive;
    // Nothing when it could not be read.
    std::optional<std::map<std::string, std::int64_t>> uploadsByDrive;
  };
  ModelTask<> refresh();
  // Off the GUI thread; touches no model field. Never throws.
  static ReplicaState readReplicaState(AppReplicaStore& store, const ReplicaInputs& inputs,
                                       const Logger& logger);
  ModelTask<> nudgeFinder(std::vector<AppReplicaStore::ProxyFolder> readyProxyFolders);

  // ---- Drive list, account and usage (AppModelDrives.cc, AppModelUsage.cc) ----
  ModelTask<> refreshDrives(bool afterSignIn = false);
  ModelTask<> refreshAccount();
  ModelTask<> refreshUsage();
  ModelTask<> refreshCacheSize();
  static std::vector<Organization> decodeOrganizations(const std::string& body);
  static std::vector<Drive> decodeDrives(const std::string& body);
  static AccountProfile decodeAccount(const std::string& body);
  static Usage decodeUsage(const std::string& body);

  // ---- Sign-in and sign-out (AppModelSession.cc) ----
  ModelTask<> signIn();
  ModelTask<> signOut();
  // Ends a sign-in that waits for the browser as the person closing the
  // browser would: signIn() then ends with the cancellation and its alert.
  // Nothing happens when no sign-in waits.
  void cancelSignIn();

  // ---- File-manager nudges (AppModelNudges.cc) ----
  // The volume with folder `mountName` under the mount root is ours and
  // mounted from the descriptor file `resourceName`.
  bool isVolumeMounted(const std::string& mountName, const std::string& resourceName);
  // What one nudge works on, off the GUI thread.
  struct NudgeWork {
    std::vector<ActivityEvent> changedEvents;  // remote kinds, newer than the mark
    // The mounted volumes of each Drive: the Drive volume, then its proxies
    // volume.
    std::map<std::string, std::vector<std::filesystem::path>> volumeRoots;
    std::vector<AppReplicaStore::ProxyFolder> readyProxyFolders;
    std::map<std::string, std::filesystem::path> proxiesRoots;
  };
  // Blocking; the folders to nudge, each once. A folder whose path in the
  // replica holds a name that is empty, "." or ".." or holds "/" is left
  // out. Never throws.
  static std::set<std::filesystem::path> nudgeTargets(AppReplicaStore& store,
                                                      const NudgeWork& work);
  // Blocking; creates ".tw-finder-refresh" in each folder (never through a
  // link, never over an existing file) and removes it again. The number of
  // folders where no marker could be made.
  static std::int64_t touchRefreshMarkers(const std::set<std::filesystem::path>& folders);

  // ---- Setup step and status texts (AppModelTexts.cc) ----
  enum class SetupStep {
    moveToApplications,
    loading,
    signIn,
    approveExtension,
    chooseDrive,
    noDrives
  };
  enum class StatusKind {
    signedOut,
    needsApproval,
    refreshFailed,
    offline,
    stale,
    checking,
    needsAttention,
    uploading,
    noDrivesConnected,
    healthy
  };
  Q_ENUM(StatusKind)
  // Computed from the properties; views read them again on statusChanged()
  // (setupStep() on the changes of what it names).
  std::optional<SetupStep> setupStep() const;
  StatusKind statusKind() const;
  std::optional<SyncPullStall> visibleSyncStall() const;
  std::string statusTitle() const;
  std::string statusDetail() const;
  std::string extensionApprovalHelp() const;
  std::string stallDetail() const;
  std::optional<std::string> stallAttemptDetail() const;
  // Whether the Drive is known to be off, so that its waiting changes wait
  // for it: not mounted, and not in the first try to mount it again after
  // its daemon died, while the model knows what is mounted (after a
  // Drive-list load, or signed out, when every volume was turned off or
  // stayed listed, and from then on).
  bool driveKnownOff(const std::string& driveId) const;
  // Whether such a Drive waits to be mounted again rather than turned on:
  // the user never turned it off, its daemon died and a try to mount it
  // again failed; the host tries again by itself.
  bool driveAwaitsRemount(const std::string& driveId) const;
  // The sign-in page's line about the changes waiting; empty when none.
  std::string pendingChangesSignInText() const;

  // ---- Cache and crash-report settings (AppModelSettings.cc) ----
  std::optional<std::filesystem::path> blocksDirectory() const;
  void setCacheLimit(std::int64_t bytes);
  ModelTask<> emptyCache();
  // setCrashReportingEnabled (above) stores and applies the setting. Both
  // change the model only once the settings file holds the new value; a
  // failed write becomes the action alert and changes nothing else.

  // ---- Activity actions and diagnostics (AppModelActivity.cc) ----
  ModelTask<> retryPausedUpload(std::string operationId);
  void revealUnsentChange(const std::string& name);
  ModelTask<> restore(StorageNode node);
  ModelTask<> exportDiagnostics();

  // ---- Mounting, setup and updates (AppModelMounting.cc,
  // AppModelReconciliation.cc, AppModelRevokedDrives.cc,
  // AppModelUpdateUnmount.cc) ----
  // The Drive operations (connect, connectProxies, disconnect,
  // disconnectProxies) return at once when the Drive is busy or already in
  // the wanted state; otherwise they claim it (busyDriveIds,
  // activeOperations) and release it on every path, and a failure becomes
  // the Drive's entry in driveAlerts.
  static bool isInApplicationsFolder(const std::filesystem::path& bundle,
                                     const std::filesystem::path& homeDirectory,
                                     bool developmentBuild);
  // Publishes extensionRegistered and otherInstalledCopies, then calls
  // `resume` exactly once, on the GUI thread.
  void fetchInstalledExtensions(std::function<void()> resume);
  // Unmounts volumes of ours outside the mount root, then rebuilds
  // connectedMounts, connectedProxyMounts and unauthorizedMounts from the
  // mount table and the descriptors.
  void reconcileMounts(const std::vector<Drive>& drives);
  // Before a reconciliation: a volume of a listed Drive whose daemon is
  // gone (its folder answers ENOTCONN) is not mounted, though the mount
  // table still lists it. It is unmounted lazily, the activity feed and
  // the Drive's entry in driveAlerts say so, and the Drive is mounted again
  // from its descriptor in an operation of its own, which this call starts.
  // Reads the mount table for the volumes to look at (the Drive-list load).
  ModelTask<> restartDeadVolumes(std::vector<Drive> drives);
  // The same for the volumes of `driveMounts` and `proxyMounts` (the model's
  // own maps, on every polling pass): one stat of each folder, off the GUI
  // thread. A dead volume leaves its map at once, so its Drive no longer
  // shows as serving while it is unmounted and mounted again.
  ModelTask<> restartDeadMounts(std::vector<Drive> drives, MountMap driveMounts,
                                MountMap proxyMounts);
  // The Drive-list load's remount step: turns on again, from the loaded
  // list, what the last update turned off.
  ModelTask<> remountAfterUpdate(std::vector<Drive> drives);
  // `showFolder`: the file manager opens the folder once it is mounted.
  // `remount`: the host mounts it again after its daemon died, and a
  // failure's alert says so rather than that turning it on failed.
  ModelTask<> connect(Drive drive, bool showFolder = true, bool remount = false);
  ModelTask<> connectProxies(Drive drive, bool showFolder = true, bool remount = false);
  // Whether the Drive's alert is a notice of something the host did for it
  // (its volume mounted again after its daemon died) rather than a
  // failure: the user may close it, and it goes by itself after
  // kDriveNoticeLifetime. A failure's alert stays until the Drive's next
  // operation.
  bool driveAlertDismissible(const std::string& driveId) const;
  // The user closed the Drive's notice; nothing when its alert is not one.
  void dismissDriveAlert(const std::string& driveId);
  // Made and narrowed to 0700 on every call; throws PosixError.
  std::filesystem::path mountRoot();
  std::string mountRootDisplayPath() const;
  std::string otherCopiesMessage() const;
  // fusermount3 -u on the mount root's folder `mountName`; changes no model
  // state and logs nothing; throws the mount root's or the tool's error.
  ModelTask<> unmount(std::string mountName);
  ModelTask<> disconnectRevokedDrives(std::string driveId);
  ModelTask<> disconnect(std::string driveId);
  ModelTask<> disconnectProxies(std::string driveId);
  // Turns off a volume of `unauthorizedMounts` by its folder name.
  ModelTask<> disconnectMount(std::string mountName);
  // The user's switch, stored under "experimentalProxyFolders": turning it
  // off also turns every proxies volume off, one at a time, in an
  // operation of its own that this call starts.
  void setProxyFoldersEnabled(bool value);
  bool canShowProxies(const Drive& drive) const;
  void openMountRoot();
  void openDriveFolder(const std::string& driveId);
  // Copies the application to the install folder and starts the copy.
  void moveToApplications();
  // Before an update: every proxies and Drive volume off, the Drives turned
  // off remembered for the remount. True when nothing is left mounted.
  ModelTask<bool> disconnectAllForUpdate();
  // The same, waited for on the calling thread (the application is quitting).
  bool unmountAllNow();
  // The names of the volumes still mounted, for the updater's alert.
  std::vector<std::string> mountedDrivesForUpdate() const;

 signals:
  void drivesChanged();
  void drivesLoadedChanged();
  void launchCheckedChanged();
  void accountChanged();
  void hasConnectedDriveChanged();
  void trashedNodesChanged();
  void connectedMountsChanged();
  void proxyFoldersEnabledChanged();
  void connectedProxyMountsChanged();
  void proxyFoldersChanged();
  void mountFolderNamesChanged();
  void unauthorizedMountsChanged();
  void diagnosticsChanged();
  void activityChanged();
  void lastPullAtChanged();
  void finderNudgeMarkChanged();
  void transfersChanged();
  void problemsChanged();
  void retryAtByOperationChanged();
  void pendingOperationCountChanged();
  void pendingOperationCountByDriveChanged();
  void activeUploadCountChanged();
  void isOfflineChanged();
  void syncStallChanged();
  void awaitingPullAfterSignInChanged();
  void lastRefreshedAtChanged();
  void cacheBytesChanged();
  void cacheLimitBytesChanged();
  void crashReportingEnabledChanged();
  void storageUsedBytesChanged();
  void storageLimitBytesChanged();
  void actionAlertChanged();
  void driveAlertsChanged();
  void refreshAlertChanged();
  void extensionRegisteredChanged();
  void otherInstalledCopiesChanged();
  void extensionCheckChanged();
  void hasCredentialsChanged();
  void busyDriveIdsChanged();
  void activeOperationsChanged();
  void signingInChanged();
  void driveIdsToRemountChanged();
  void remountingDriveIdsChanged();
  void remountFailedDriveIdsChanged();
  void revocationUnmountAttemptedDriveIdsChanged();
  void organizationIdsChanged();
  void credentialsRejectedChanged();
  // After a change of any property the status kind, title, detail or
  // stall attempt is computed from (followStatusInputs()); the texts may
  // still be the same. And after a polling pass at which the clock alone
  // moved them on: a relative time in the detail, or a stall come to show.
  void statusChanged();
  // After each pass of the polling loop, with the number of periodic
  // passes made (0 for the first pass).
  void pollingPassEnded(qint64 tick);

 private:
  // The model's own writes of properties the views only read.
  void mutateDrives(const std::function<void(std::vector<Drive>&)>& change);
  void mutateConnectedProxyMounts(const std::function<void(MountMap&)>& change);
  void setMountFolderNames(MountMap value);
  void mutateUnauthorizedMounts(const std::function<void(std::vector<std::string>&)>& change);
  void mutateDriveAlerts(const std::function<void(std::map<std::string, StorageAlert>&)>& change);
  void setExtensionCheck(ExtensionRegistration value);
  void setDriveIdsToRemount(std::vector<std::string> value);
  void setCredentialsRejected(bool value);
  // Parts of the status texts.
  void followStatusInputs();
  // The parts of the status texts that the clock alone changes.
  std::string statusClockWords() const;
  // On every polling pass: statusChanged() when the clock has changed
  // statusClockWords() since the status was last announced.
  void followStatusClock();
  std::string pendingSummary() const;
  std::string lastCheckedText() const;
  // Blocking; for a worker. Removes what is at `path` (a folder with all it
  // holds); nothing there is no error. Throws PosixError.
  static void removeItemIfPresent(const std::filesystem::path& path);
  // Blocking; for a worker. The sizes of the regular files under `folder`,
  // hidden files and everything in hidden folders left out; 0 when the
  // folder cannot be read.
  static std::int64_t directorySize(const std::filesystem::path& folder);
  void startLaunchHousekeeping();
  void endDriveOperation(const std::string& driveId);
  // After every change of `connectedMounts`.
  void recordFirstConnectionIfNeeded();

  // `auto call = offMain(work); co_await call;`: `work` on the worker pool,
  // the result here. Always through a named local: GCC 12 destroys a
  // temporary awaitable that holds a capturing lambda twice.
  template <typename F>
  WorkerCall<F> offMain(F work) {
    return WorkerCall<F>(this, &workers_, std::move(work));
  }

  // The replica as a worker opens it: invalid without a container, holding
  // nothing when it could not be opened. Waited for on workers only.
  using ReplicaFuture = std::shared_future<std::shared_ptr<AppReplicaStore>>;
  static std::shared_ptr<AppReplicaStore> openedReplica(const ReplicaFuture& replica);
  // `auto call = offReplica(work); co_await call;`: `work(store)` on the
  // worker pool once the replica is open; `store` is nothing when it could
  // not be opened.
  template <typename F>
  auto offReplica(F work) {
    return offMain([replica = replica_, work = std::move(work)]() mutable {
      return work(openedReplica(replica));
    });
  }

  static std::optional<std::string> accountName(const std::optional<AccountProfile>& account);
  void runAccountHook(const std::optional<std::string>& before);
  std::optional<std::filesystem::path> settingsFile() const;
  std::optional<StorageSettings::Values> readSettings() const;
  void resetReplicaState();
  // Writes one change of the settings file; false (the action alert set,
  // `failureEvent` logged) when it could not be written. True without a
  // container, where nothing is stored. A write that succeeds clears the
  // alert that the same setting's failed write raised, if still shown.
  bool storeSetting(const char* failureEvent, const std::string& operation,
                    const SettingsWriter::Change& change);
  // The crash-report switch and this process's reporter made to say
  // `enabled` when the switch says otherwise: after every write of the
  // settings file, with what the file now holds.
  void followCrashReporting(bool enabled);
  void forgetRemountListIfConsumed();
  // The plain assignment of the switch, with its change signal.
  void storeProxyFoldersEnabled(bool value);
  // Mounting's places and tools; throws PosixError when there is no home
  // folder to put the mount root in.
  const VolumeMounter& mounter() const;
  // Awaits a future filled on another thread without holding a worker.
  template <typename T>
  DetachedWait<T> detached(std::future<T> future) {
    return DetachedWait<T>(relay_, std::move(future));
  }
  // Claims the Drive for an operation. Its alert goes at once, unless
  // `keepAlert` (a remount trying again after its daemon died): then the
  // operation's end alone changes it, so the same failure told again never
  // takes it down in between.
  void beginDriveOperation(const std::string& driveId, bool keepAlert = false);
  // The Drive's alert becomes `alert`; an equal one is left as it stands.
  void showDriveAlert(const std::string& driveId, StorageAlert alert);
  void clearDriveAlert(const std::string& driveId);
  // showDriveAlert() for a notice (driveAlertDismissible()), which stands
  // for kDriveNoticeLifetime from now.
  void showDriveNotice(const std::string& driveId, StorageAlert notice);
  // On every polling pass: the notices shown for kDriveNoticeLifetime go.
  void expireDriveNotices();
  ModelTask<> turnProxyVolumesOff();
  void unmountStaleMounts(const std::vector<std::string>& mountPoints);
  // The Drive's volumes that restartDeadVolumes() found dead, mounted again.
  // Those that could not be wait in remounts_ for their next try.
  ModelTask<> remountDeadVolumes(Drive drive, bool driveVolume, bool proxiesVolume);
  // Every polling pass: the volumes of listed Drives that a remount after
  // their daemon died could not mount, tried again each in an operation of
  // its own once its wait has passed. A Drive no longer listed is let go,
  // and so is a proxies volume that is no longer wanted (proxy folders
  // off, or its Drive off).
  void retryUnrestartedVolumes(const std::vector<Drive>& drives);
  // remountingDriveIds made to name the Drive volumes remounts_ holds, and
  // remountFailedDriveIds those of them a try failed to mount.
  void followRemounts();
  bool finishUpdateDisconnect(const UpdateUnmountOutcome& outcome);
  void clearAccountState();
  // Every proxies volume, then every Drive volume off, one after another;
  // `failed` hears of each that stayed mounted. The folder names that
  // stayed, in that order.
  using VolumeFailure = std::function<void(MountDescriptor::Kind, const std::string& name,
                                           const std::exception_ptr& error)>;
  ModelTask<std::vector<std::string>> turnOffEveryVolume(VolumeFailure failed);
  // The service turned the file's credentials away: hold until they change.
  void noteCredentialsRejected(std::optional<std::string> fingerprint, bool retry);
  bool holdRejectedCredentials(const std::optional<std::string>& fingerprint);
  // What a Drive-list load's end means for the polling loop's next load.
  void noteDrivesLoadEnded(const std::exception_ptr& failure);
  bool drivesRetryDue() const;

  // Observable properties.
  DriveListModel driveList_;
  bool drivesLoaded_{false};
  bool launchChecked_{false};
  std::optional<AccountProfile> account_{};
  bool hasConnectedDrive_{false};
  std::vector<StorageNode> trashedNodes_{};
  MountMap connectedMounts_{};
  bool proxyFoldersEnabled_{false};
  MountMap connectedProxyMounts_{};
  std::vector<ProxyFolderStatus> proxyFolders_{};
  MountMap mountFolderNames_{};
  std::vector<std::string> unauthorizedMounts_{};
  std::vector<DiagnosticEvent> diagnostics_{};
  ActivityListModel activityList_;
  std::optional<Date> lastPullAt_{};
  std::optional<Date> finderNudgeMark_{};
  TransferListModel transferList_;
  ProblemListModel problemList_;
  std::map<std::string, Date> retryAtByOperation_{};
  std::int64_t pendingOperationCount_{0};
  std::map<std::string, std::int64_t> pendingOperationCountByDrive_{};
  std::int64_t activeUploadCount_{0};
  bool isOffline_{false};
  std::optional<SyncPullStall> syncStall_{};
  bool awaitingPullAfterSignIn_{false};
  std::optional<Date> lastRefreshedAt_{};
  std::int64_t cacheBytes_{0};
  std::int64_t cacheLimitBytes_{0};
  bool crashReportingEnabled_{true};
  std::optional<std::int64_t> storageUsedBytes_{};
  std::optional<std::int64_t> storageLimitBytes_{};
  std::optional<StorageAlert> actionAlert_{};
  std::map<std::string, StorageAlert> driveAlerts_{};
  std::optional<StorageAlert> refreshAlert_{};
  bool extensionRegistered_{false};
  std::vector<std::filesystem::path> otherInstalledCopies_{};
  bool hasCredentials_{false};
  std::set<std::string> busyDriveIds_{};
  std::int64_t activeOperations_{0};
  bool signingIn_{false};
  std::vector<std::string> driveIdsToRemount_{};
  std::set<std::string> remountingDriveIds_{};
  std::set<std::string> remountFailedDriveIds_{};
  std::set<std::string> revocationUnmountAttemptedDriveIds_{};
  std::vector<std::string> organizationIds_{};
  bool credentialsRejected_{false};

  // Constants.
  bool runsOutsideApplications_ = false;
  // The move to the install folder and the readiness check.
  std::filesystem::path bundlePath_;
  std::filesystem::path homeDirectory_;
  std::function<void(const std::filesystem::path&, const std::filesystem::path&)> startMovedCopy_;
  std::function<void()> quitApplication_;
  std::function<ExtensionRegistration()> checkExtension_;
  ExtensionRegistration extensionCheck_{};
  std::shared_ptr<ModelClock> clock_;
  std::shared_ptr<QSettings> defaults_;
  UpdateRemountRecord remountRecord_;
  std::optional<std::filesystem::path> appGroupContainer_;
  std::filesystem::path descriptorDirectory_;
  std::function<void(const std::filesystem::path&, bool)> showInFileManager_;
  std::function<std::optional<std::filesystem::path>(const std::string&)> chooseSaveLocation_;
  std::shared_ptr<TarnWorksCredentialFile> credentials_;
  std::shared_ptr<APIClient> api_;
  std::unique_ptr<OAuthController> oauth_;
  ReplicaFuture replica_;
  Logger logger_{"host"};
  std::optional<VolumeMounter> mounter_;
  std::function<std::optional<std::vector<MountTableEntry>>()> mountTable_;
  std::shared_ptr<ResumeRelay> relay_;

  // Operations under way, and the pool their blocking work runs on.
  QThreadPool workers_;
  std::list<ModelTask<>> running_;
  // The remount list is still in the user defaults.
  bool remountListStored_ = false;
  // The last failed settings write: its operation phrase and its alert.
  std::optional<std::pair<std::string, StorageAlert>> settingFailure_;
  // The newest proxy the file-manager nudge has seen ready.
  std::int64_t proxyReadyMark_{0};
  // Per Drive, its volumes whose daemon died and that are not mounted
  // again yet, and when the next try may start.
  struct DeadVolumeRemount {
    bool driveVolume = false;
    bool proxiesVolume = false;
    RetryBackoff retry{kRemountRetryFirst, kRemountRetryCap};
  };
  std::map<std::string, DeadVolumeRemount> remounts_;
  // Per Drive, the notice last shown in driveAlerts and when. It is the
  // Drive's notice only while driveAlerts still holds an equal alert: any
  // other alert, or none, replaced it.
  struct DriveNotice {
    StorageAlert alert;
    ModelClock::Duration shownAt{0};
  };
  std::map<std::string, DriveNotice> driveNotices_;
  // statusClockWords() as of the last statusChanged().
  std::string announcedClockWords_;
  // connectedMounts says what is mounted: a reconciliation or a sign-out
  // (which turned every volume off, or kept it listed) has set it.
  bool mountsKnown_ = false;
  // The credentials the service last refused, and when to try them again.
  std::optional<std::string> rejectedFingerprint_;
  ModelClock::Duration rejectedRetryAt_{0};
  ModelClock::Duration rejectedBackoff_{0};
  // The Drive-list loads under way, and when the polling loop loads the
  // list again after one that did not reach the service (none: it waits
  // for nothing).
  std::int64_t drivesLoadsUnderWay_{0};
  RetryBackoff drivesRetry_{kDrivesRetryFirst, kDrivesRetryCap};
};

}  // namespace varnel
