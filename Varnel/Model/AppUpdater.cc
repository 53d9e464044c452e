/*
 * Decides whether this build may update itself, hands the update framework a configuration filled
 * from the bundle info and the user defaults, and answers the framework's delegate calls with log
 * entries, texts for the Settings tab and turning the Drives off before a relaunch. The
 * constructor works out availability and only then creates the controller. Before that, it reads
 * the version that didExtractUpdate stored on an earlier run to tell whether that update took.
 * postponeRelaunch and retryWhenFree chain model completions and timer callbacks that reach the
 * object only through the weak self_ handle, and applicationWillTerminate installs a waiting
 * release at quit once every Drive has unmounted.
 */
#include "Varnel/Model/AppUpdater.h"

#include <unistd.h>

#include <QCoreApplication>
#include <QTimer>
#include <QVariant>

#include "Shared/Base/LogDestination.h"
#include "Shared/Support/Configuration.h"
#include "platform/updates/UpdateError.h"
#include "platform/updates/UpdateFailureNote.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;

// Puts the separator only between parts: {"Work", "Photos"} with ", " gives "Work, Photos", a
// single part gives that part alone, and an empty list gives an empty string.
std::string joined(const std::vector<std::string>& parts, const std::string& separator) {
  std::string text;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) text += separator;
    text += parts[i];
  }
  return text;
}

fs::path runningApplication() {
  std::error_code ec;
  // On Linux /proc/self/exe links to the running binary. Any read error gives an empty path
  // instead of throwing.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe;
}

}  // namespace

AppUpdaterEnvironment AppUpdaterEnvironment::forApplication(QSettings& defaults) {
  AppUpdaterEnvironment environment;
  environment.info = BundleInfo::main();
  environment.defaults = &defaults;
  const fs::path executable = runningApplication();
  // The updater is offered only where this check answers yes, because an update replaces the
  // folder the executable sits in.
  environment.install = ApplicationFolder::replaceable(executable);
  environment.updater.installFolder = executable.parent_path();
  environment.updater.relaunchProgram = executable.filename();
  // The installer tool, the relaunch target and the install folder all derive from the same
  // executable path, so they always name one folder.
  environment.updater.installerTool = executable.parent_path() / "varnel-update-installer";
  // Without a state folder the failure note stays an empty path, and logCompletedUpdate then skips
  // reading a note.
  if (const std::optional<fs::path> state = LogDestination::stateHome()) {
    environment.updater.failureNote = *state / logSubsystem() / "update-failure";
  }
  // The same trust as the service client and the crash sender.
  environment.updater.extraCAFile = extraCAFile();
  // Queued onto the application object, so the job runs later on the event loop's thread. With no
  // application instance the job is dropped.
  environment.updater.postToMain = [](std::function<void()> job) {
    if (QCoreApplication* app = QCoreApplication::instance()) {
      QMetaObject::invokeMethod(app, std::move(job), Qt::QueuedConnection);
    }
  };
  // Queued rather than called directly, so the quit happens only after the current framework
  // callback has returned.
  environment.updater.quitApplication = [] {
    if (QCoreApplication* app = QCoreApplication::instance()) {
      QMetaObject::invokeMethod(
          app, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
    }
  };
  environment.sleep = [](std::chrono::milliseconds delay, std::function<void()> then) {
    // Qt's timers run on the monotonic clock.
    QTimer::singleShot(delay, QCoreApplication::instance(), std::move(then));
  };
  environment.observeApplicationQuit = true;
  return environment;
}

// The feed check comes first, so a build without a feed always gets the development text, whatever
// its folder. Replaceable::yes gives the empty text that means updates are offered.
std::string AppUpdater::unavailableTextFor(bool hasFeed, ApplicationFolder::Replaceable install) {
  if (!hasFeed) return "Development builds don't update themselves.";
  switch (install) {
    case ApplicationFolder::Replaceable::yes: return {};
    case ApplicationFolder::Replaceable::notApplicationFolder:
      return "This copy doesn't update itself because it doesn't run from a folder of its own. "
             "Install it again to get updates.";
    case ApplicationFolder::Replaceable::holdsOtherFiles:
      return "This copy doesn't update itself because its folder also holds files that aren't "
             "Varnel's, and an update replaces the whole folder. Unpack Varnel into a folder of "
             "its own to get updates.";
    case ApplicationFolder::Replaceable::notWritable:
      return "This copy was installed for everyone on this computer, so it doesn't update "
             "itself. Update it the way it was installed, such as with your package manager.";
  }
  // Reached only for a value outside the listed cases, which then counts as offered text.
  return {};
}

// The reason is appended as given: ("timed out", true) gives "Checking for updates failed. timed
// out".
std::string AppUpdater::failureTextFor(const std::string& reason, bool userInitiated) {
  return (userInitiated ? "Checking for updates failed. " : "An automatic update failed. ") +
         reason;
}

// For example, short version 2.1 and build 305 give "2.1 (305)", and missing keys give "? (?)".
std::string AppUpdater::installedVersionOf(const BundleInfo& info) {
  return info.value("CFBundleShortVersionString", "?") + " (" + info.value("CFBundleVersion", "?") +
         ")";
}

// Delegates first and then takes ownership. Moving the unique_ptr moves only the pointer, so the
// object that model_ refers to stays where it is.
AppUpdater::AppUpdater(std::unique_ptr<UpdateModelAccess> model, AppUpdaterEnvironment environment)
    : AppUpdater(*model, std::move(environment)) {
  ownedModel_ = std::move(model);
}

AppUpdater::AppUpdater(UpdateModelAccess& model, AppUpdaterEnvironment environment)
    : model_(model), environment_(std::move(environment)) {
  const BundleInfo& info = environment_.info;
  installedVersion_ = installedVersionOf(info);
  const std::optional<std::string> feed = info.text(kFeedURLKey);
  // A feed key that is present but empty counts as no feed.
  const bool hasFeed = feed && !feed->empty();
  isAvailable_ = hasFeed && environment_.install == ApplicationFolder::Replaceable::yes;
  unavailableText_ = unavailableTextFor(hasFeed, environment_.install);

  // Runs before the availability check, so even a build that no longer offers updates consumes the
  // failure note and reports how the last update ended.
  logCompletedUpdate();

  if (!isAvailable_) return;
  // A copy, so environment_.updater keeps its own values while the controller gets the feed, key
  // and build added.
  UpdaterConfiguration configuration = environment_.updater;
  configuration.feedURL = *feed;
  configuration.publicEDKey = info.value(kPublicEDKeyKey, "");
  configuration.currentBuild = info.value("CFBundleVersion", "");
  if (QSettings* defaults = environment_.defaults) {
    // Returns nullopt when the key was never stored, leaving the choice to the controller.
    // Otherwise the stored value is converted to bool.
    configuration.loadAutomaticChecks = [defaults]() -> std::optional<bool> {
      const QVariant stored = defaults->value(kAutomaticChecksKey);
      if (!stored.isValid()) return std::nullopt;
      return stored.toBool();
    };
    configuration.storeAutomaticChecks = [defaults](bool on) {
      defaults->setValue(kAutomaticChecksKey, on);
    };
  }
  controller_ = std::make_unique<StandardUpdaterController>(std::move(configuration), this);
  // Takes the controller's current setting into the property. Because controller_ now exists, the
  // call also writes the same value back to the updater, and it signals only if the setting
  // differs from the initial false.
  setAutomaticallyChecksForUpdates(controller_->updater().automaticallyChecksForUpdates());
  std::weak_ptr<AppUpdater*> weak = self_;
  // Captures only the weak handle: a report arriving after destruction finds self_ gone and does
  // nothing.
  controller_->updater().observeCanCheckForUpdates([weak](bool canCheck) {
    if (std::shared_ptr<AppUpdater*> self = weak.lock()) (*self)->setCanCheckForUpdates(canCheck);
  });
  if (environment_.observeApplicationQuit) {
    if (QCoreApplication* app = QCoreApplication::instance()) {
      // With this object as the connection context, Qt drops the connection when the updater is
      // destroyed.
      QObject::connect(app, &QCoreApplication::aboutToQuit, this,
                       &AppUpdater::applicationWillTerminate);
    }
  }
}

AppUpdater::~AppUpdater() {
  // The framework's worker may still post a callback: stop it first.
  controller_.reset();
  // Once self_ is reset, every weak.lock() in a pending timer or model completion fails, so those
  // callbacks return without touching this object.
  self_.reset();
}

void AppUpdater::setCanCheckForUpdates(bool value) {
  if (canCheckForUpdates_ == value) return;
  canCheckForUpdates_ = value;
  emit canCheckForUpdatesChanged();
}

void AppUpdater::setFailureText(std::string text) {
  if (failureText_ == text) return;
  failureText_ = std::move(text);
  emit failureTextChanged();
}

// Always stores the value and forwards it to the controller, even when it is unchanged, but
// signals only on an actual change.
void AppUpdater::setAutomaticallyChecksForUpdates(bool on) {
  const bool differs = automaticallyChecksForUpdates_ != on;
  automaticallyChecksForUpdates_ = on;
  if (controller_) controller_->updater().setAutomaticallyChecksForUpdates(on);
  if (differs) emit automaticallyChecksForUpdatesChanged();
}

void AppUpdater::logCompletedUpdate() {
  // Read once, whatever became of the update: a later launch must not show
  // an old reason again.
  std::optional<std::string> installerReason;
  if (!environment_.updater.failureNote.empty()) {
    // The note is taken, and so removed, before the defaults are checked, so it is consumed even
    // when no update was pending.
    installerReason = UpdateFailureNote::take(environment_.updater.failureNote);
  }
  QSettings* defaults = environment_.defaults;
  if (!defaults) return;
  const QVariant stored = defaults->value(kUpdatingFromVersionKey);
  // Only a string counts as a pending update; an absent key or another type leaves the defaults
  // untouched.
  if (stored.metaType().id() != QMetaType::QString) return;
  defaults->remove(kUpdatingFromVersionKey);
  const std::string from = stored.toString().toStdString();
  // The stored version is the one that was running when the update was extracted. For example,
  // "1.4 (210)" stored and "1.5 (220)" now installed means the update took; equal values mean this
  // launch is still the old build.
  if (from != installedVersion_) {
    logger_.info("update_completed",
                 {LogField::pub("from", from), LogField::pub("to", installedVersion_)});
  } else {
    logger_.notice("update_not_installed", {LogField::pub("version", from)});
    // The installer's own output reaches no one; its note says why.
    failureText_ = "The last update couldn't be installed, so this is still version " + from + ".";
    if (installerReason) failureText_ += " " + *installerReason;
  }
}

bool AppUpdater::willCheckForUpdates() {
  logger_.info("update_check_started");
  // A new check clears the last failure, and the check is always allowed.
  setFailureText({});
  return true;
}

void AppUpdater::didFindUpdate(const UpdateItem& item) {
  logger_.info("update_found", {LogField::pub("version", item.displayVersionString),
                                LogField::pub("build", item.versionString)});
}

void AppUpdater::didExtractUpdate(const UpdateItem&) {
  // Marks a release as waiting, so applicationWillTerminate installs it at quit, and records the
  // running version so the next launch can tell whether it took.
  updateReady_ = true;
  if (environment_.defaults) {
    environment_.defaults->setValue(kUpdatingFromVersionKey,
                                    QString::fromStdString(installedVersion_));
  }
}

void AppUpdater::willInstallUpdate(const UpdateItem& item) {
  // The framework is installing now, so quitting must not start a second install.
  updateReady_ = false;
  logger_.info("update_install_started", {LogField::pub("version", item.displayVersionString)});
}

void AppUpdater::didAbort(const Error& error, bool userInitiated) {
  const bool ours = error.errorDomain() == UpdateError::kDomain;
  // An empty feed result or a cancelled install is not a failure: nothing is logged, the failure
  // text stays, and the waiting state and stored version are kept.
  if (ours && (error.errorCode() == UpdateError::noUpdate ||
               error.errorCode() == UpdateError::installationCanceled)) {
    return;
  }
  logger_.error("update_failed", {LogField::pub("domain", error.errorDomain()),
                                  LogField::num("code", error.errorCode()),
                                  LogField::priv("error", error.description())});
  // No release waits any more: quitting leaves the Drives as they are.
  updateReady_ = false;
  // Unless the application quits for it now, no launch follows an update:
  // the next one must not say that an update did not take.
  if (!quitting_ && environment_.defaults) {
    // While quitting_ is set, the key stays, so the launch after this quit still reports whether
    // the update took.
    environment_.defaults->remove(kUpdatingFromVersionKey);
  }
  // The log keeps the reason private; the user, who may act on it, reads it
  // whole.
  setFailureText(failureTextFor(error.description(), userInitiated));
}

// For example, mounted {"Work", "Photos"} with 3 pending changes gives the title "Work, Photos is
// still in use" and three paragraphs, the middle one "3 changes are waiting…". A count of 1 reads
// "1 change is", and 0 drops that paragraph.
UpdateBusyAlert AppUpdater::busyAlert(const std::vector<std::string>& mountedNames,
                                      std::int64_t pendingChanges) {
  std::vector<std::string> paragraphs{
      "Varnel turns Drives off to update. Close anything reading from that folder."};
  if (pendingChanges != 0) {
    paragraphs.push_back(std::to_string(pendingChanges) + " change" +
                         (pendingChanges == 1 ? " is" : "s are") +
                         " waiting to upload and will still upload after the update.");
  }
  paragraphs.emplace_back("Install Later installs the update when you quit Varnel.");
  return UpdateBusyAlert{joined(mountedNames, ", ") + " is still in use",
                         joined(paragraphs, "\n\n"),
                         {"Install When Free", "Install Later"}};
}

bool AppUpdater::postponeRelaunch(std::function<void()> install) {
  // Shared, so the retries all run one and the same install callable however many copies the
  // closures hold.
  auto action = std::make_shared<std::function<void()>>(std::move(install));
  std::weak_ptr<AppUpdater*> weak = self_;
  model_.disconnectAllForUpdate([weak, action](bool allOff) {
    std::shared_ptr<AppUpdater*> self = weak.lock();
    if (!self) return;
    AppUpdater& updater = **self;
    // Every Drive went off at the first try, so the install runs at once and no alert is shown.
    if (allOff) {
      (*action)();
      return;
    }
    updater.logger_.notice("update_install_postponed", {LogField::pub("reason", "drive_busy")});
    const UpdateBusyAlert alert =
        busyAlert(updater.model_.mountedDrivesForUpdate(), updater.model_.pendingOperationCount());
    const std::size_t answer =
        updater.environment_.presentAlert ? updater.environment_.presentAlert(alert) : 1;
    if (answer != 0) {
      updater.logger_.notice("update_install_deferred_to_quit");
      return;
    }
    // Button 0, "Install When Free", starts the timed retries at try 0.
    updater.retryWhenFree(action, 0);
  });
  // Always true, so the framework always waits for install instead of relaunching itself.
  return true;
}

void AppUpdater::retryWhenFree(const std::shared_ptr<std::function<void()>>& install, int tries) {
  std::weak_ptr<AppUpdater*> weak = self_;
  // Each round waits kRetryInterval before asking the model again. The object is locked once after
  // the wait and again after the model answers, since it may be destroyed in between.
  environment_.sleep(kRetryInterval, [weak, install, tries] {
    std::shared_ptr<AppUpdater*> self = weak.lock();
    if (!self) return;
    (*self)->model_.disconnectAllForUpdate([weak, install, tries](bool allOff) {
      std::shared_ptr<AppUpdater*> again = weak.lock();
      if (!again) return;
      AppUpdater& updater = **again;
      if (allOff) {
        updater.logger_.info("update_install_resumed");
        (*install)();
        return;
      }
      // tries counts from 0, so rounds 0 to 59 make 60 attempts, each after a 10-second wait,
      // about ten minutes in all, before the update is left for quit.
      if (tries + 1 >= kMaximumRetries) {
        updater.logger_.notice("update_install_deferred_to_quit",
                               {LogField::pub("reason", "drive_busy_timeout")});
        return;
      }
      updater.retryWhenFree(install, tries + 1);
    });
  });
}

void AppUpdater::applicationWillTerminate() {
  // Only a release that was extracted and not yet installed needs anything at quit.
  if (!updateReady_) return;
  // Set before unmounting, so a didAbort during termination keeps the stored version for the next
  // launch.
  quitting_ = true;
  logger_.info("update_install_on_quit");
  if (!model_.unmountAllNow()) {
    // Replacing the program under a mounted Drive would leave its helper
    // running from files that are gone; the release waits for a later quit.
    logger_.error("update_install_kept_for_next_quit", {LogField::pub("reason", "drive_mounted")});
    return;
  }
  // The controller exists only when updates are available. It is told to install only after every
  // Drive is unmounted.
  if (controller_) controller_->updater().applicationWillTerminate();
}

}  // namespace varnel
