// Building the model at launch: one synchronous pass that never fails.
// Whatever cannot be set up (no app-group container, no credential file,
// no replica) stays absent for the life of the process.
#include <QCoreApplication>
#include <cstdlib>
#include <system_error>

#include "Shared/Base/Error.h"
#include "Shared/Records/StorageSettings.h"
#include "Shared/Support/AppGroupContainer.h"
#include "Shared/Support/Configuration.h"
#include "Shared/Support/SyncPoint.h"
#include "Varnel/Model/AppConfiguration.h"
#include "Varnel/Model/AppModel.h"
#include "Varnel/Model/BrowserWebSession.h"
#include "Varnel/Model/UnavailableCredentialStore.h"

namespace varnel {
namespace {

std::filesystem::path runningExecutable() {
  std::error_code error;
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : path;
}

// A name of a mount descriptor, of either kind.
bool hasDescriptor(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::directory_iterator it(folder, error);
  if (error) return false;
  for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (error) return false;
    const std::string name = it->path().filename().string();
    if (name.size() >= 8 && name.compare(name.size() - 8, 8, ".twdrive") == 0) return true;
  }
  return false;
}

}  // namespace

AppModel::Environment AppModel::Environment::standard() {
  Environment environment;
  environment.appGroupContainer = varnel::appGroupContainer();
  const char* home = std::getenv("HOME");
  environment.homeDirectory = home ? home : "";
  std::optional<std::filesystem::path> data = dataHome();
  environment.descriptorDirectory = data.value_or(environment.homeDirectory / ".local/share") /
                                    applicationSupportName() / "drives";
  environment.apiBaseURL = serviceBaseURL();
  environment.http = std::make_shared<HttpSession>();
  environment.defaults = std::make_shared<QSettings>(QString::fromStdString(logSubsystem()),
                                                     QString::fromStdString(appDisplayName()));
  environment.clock = ModelClock::system();
  environment.bundlePath = runningExecutable();
  // The build tree's Info.json sets it, so a developer is never asked to move.
  environment.developmentBuild = BundleInfo::main().flag("TWDevelopmentBuild").value_or(false);
  environment.webSessions = [] { return std::make_unique<BrowserWebSession>(); };
  environment.mountTools = MountTools::forCurrentProcess();
  return environment;
}

AppModel::AppModel(Environment environment, QObject* parent)
    : QObject(parent),
      clock_(environment.clock ? environment.clock : ModelClock::system()),
      defaults_(environment.defaults),
      remountRecord_(*defaults_),
      relay_(std::make_shared<ResumeRelay>(this)) {
  // 1. Starting values taken from outside.
  hasConnectedDrive_ = defaults_->value("hasConnectedDrive", false).toBool();
  proxyFoldersEnabled_ = defaults_->value("experimentalProxyFolders", false).toBool();
  appGroupContainer_ = environment.appGroupContainer;
  cacheLimitBytes_ = StorageSettings::effectiveCacheLimit(readSettings());
  crashReportingEnabled_ = StorageSettings::crashReportingAllowed(readSettings());
  runsOutsideApplications_ = !isInApplicationsFolder(
      environment.bundlePath, environment.homeDirectory, environment.developmentBuild);
  bundlePath_ = environment.bundlePath;
  homeDirectory_ = environment.homeDirectory;
  startMovedCopy_ = std::move(environment.startMovedCopy);
  quitApplication_ = std::move(environment.quitApplication);
  checkExtension_ = std::move(environment.checkExtension);

  // 2. The credential file, only inside a container.
  if (appGroupContainer_) {
    try {
      credentials_ = std::make_shared<TarnWorksCredentialFile>(*appGroupContainer_ / "auth.json",
                                                               environment.legacyKeychain,
                                                               environment.credentialFileOptions);
    } catch (...) {
      credentials_.reset();
    }
  }
  // 3. One client for the life of the process, on whichever store there is.
  std::shared_ptr<OAuthCredentialStore> store = credentials_;
  if (!store) store = std::make_shared<UnavailableCredentialStore>();
  api_ = std::make_shared<APIClient>(environment.apiBaseURL, std::move(store), environment.http);
  // 4. The descriptor folder, created only when a descriptor is written.
  descriptorDirectory_ = environment.descriptorDirectory;
  // Without a home folder there is no mount root: every mount and unmount
  // fails with that error.
  if (environment.homeDirectory.is_absolute()) {
    mounter_.emplace(MountPlaces(environment.homeDirectory, mountRootName(), descriptorDirectory_),
                     environment.mountTools.value_or(MountTools::forCurrentProcess()));
  }
  showInFileManager_ = std::move(environment.showInFileManager);
  mountTable_ =
      environment.mountTable ? std::move(environment.mountTable) : [] { return readMountTable(); };
  chooseSaveLocation_ = std::move(environment.chooseSaveLocation);
  // 5. Sign-in, only with a credential file.
  if (credentials_) {
    oauth_ = std::make_unique<OAuthController>(environment.apiBaseURL, credentials_,
                                               environment.webSessions, environment.http,
                                               std::nullopt, environment.signInDeadline);
  }
  // 6. The replica, with the settings file's account name as the owner of
  // conflicted copies, read afresh on every call. Opening migrates it and
  // may wait on the extension's write lock: a worker does it, and every
  // replica call waits for it there.
  if (appGroupContainer_) {
    auto opening = std::make_shared<std::promise<std::shared_ptr<AppReplicaStore>>>();
    replica_ = opening->get_future().share();
    workers_.start([opening, container = *appGroupContainer_, logger = logger_] {
      TEST_SYNC_POINT("AppModel::openReplica");
      std::shared_ptr<AppReplicaStore> store;
      try {
        store = std::make_shared<AppReplicaStore>(container / "replica.sqlite");
      } catch (...) {
        logger.error("replica_open_failed",
                     {LogField::priv("error", describe(std::current_exception()))});
      }
      opening->set_value(std::move(store));
    });
  }
  // 7. A descriptor already written means a Drive was connected before.
  if (!hasConnectedDrive_ && hasDescriptor(descriptorDirectory_)) {
    hasConnectedDrive_ = true;
    defaults_->setValue("hasConnectedDrive", true);
  }
  // 8. Without a credential file the user is told why nothing can sign in.
  if (!credentials_) {
    actionAlert_ =
        StorageAlert{"Varnel account storage is unavailable",
                     "Reinstall Varnel so its shared app container can be configured.",
                     "Missing " + appGroupIdentifier() + " app-group access.", std::nullopt};
    logger_.error("account_storage_unavailable",
                  {LogField::pub("app_group", appGroupIdentifier())});
  }
  // 9. Run from outside the install folder the window offers the move
  // instead: logged, and no launch housekeeping.
  if (runsOutsideApplications_) {
    logger_.error("app_outside_applications",
                  {LogField::priv("path", environment.bundlePath.string())});
  } else {
    startLaunchHousekeeping();
  }
  // 10. The list stays in the user defaults until a Drive-list load has
  // run the remount: a launch that never loads the list (offline, signed
  // out, quit early) must not lose the Drives turned off for an update.
  driveIdsToRemount_ = remountRecord_.stored();
  remountListStored_ = !driveIdsToRemount_.empty();
  // 11. The status follows every property it is computed from.
  followStatusInputs();
  // 12. The loop's first pass runs once this constructor has returned.
  if (environment.startPolling) {
    QMetaObject::invokeMethod(
        this, [this] { start(pollLoop()); }, Qt::QueuedConnection);
  }
}

std::shared_ptr<AppReplicaStore> AppModel::openedReplica(const ReplicaFuture& replica) {
  TEST_SYNC_POINT("AppModel::openedReplica");
  return replica.valid() ? replica.get() : nullptr;
}

void AppModel::forgetRemountListIfConsumed() {
  if (!remountListStored_ || !driveIdsToRemount_.empty()) return;
  remountRecord_.forget();
  remountListStored_ = false;
}

}  // namespace varnel
