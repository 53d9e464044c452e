#pragma once

// The host's side of application updates: whether this build offers them,
// the installed version and the two update settings for the views, a log of
// every step, and the Drives' safety. Before the framework relaunches into an
// update every volume is turned off; while one stays busy the relaunch waits,
// the user is asked once, and the turn-off is retried every 10 seconds (60
// times at most) before the update is left for the next quit. An update is
// never installed under a Drive that is still mounted: it then waits for a
// later quit.
#include <QObject>
#include <QSettings>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Shared/Base/Error.h"
#include "Shared/Base/Logger.h"
#include "Shared/Support/BundleInfo.h"
#include "Varnel/Model/UpdateModelAccess.h"
#include "platform/updates/ApplicationFolder.h"
#include "platform/updates/StandardUpdaterController.h"
#include "platform/updates/UpdaterDelegate.h"

namespace varnel {

// The modal "… is still in use" question; the answer is the index of the
// button chosen (anything but 0 counts as "Install Later").
struct UpdateBusyAlert {
  std::string messageText;
  std::string informativeText;
  std::vector<std::string> buttons;  // "Install When Free" (default), "Install Later"

  bool operator==(const UpdateBusyAlert&) const = default;
};

// What the updater runs on. forApplication() gives the running program's;
// tests put in their own feed, alert and clock.
struct AppUpdaterEnvironment {
  BundleInfo info{Json::object()};
  QSettings* defaults = nullptr;  // the user defaults; must outlive the updater
  // The framework's configuration; its feed, key and build are filled in
  // from `info`, its automatic-check storage from `defaults`.
  UpdaterConfiguration updater;
  // Shows the alert modally and returns the chosen button's index.
  std::function<std::size_t(const UpdateBusyAlert&)> presentAlert;
  // Runs `then` on the main thread after `delay` on the monotonic clock.
  std::function<void(std::chrono::milliseconds delay, std::function<void()> then)> sleep;
  // Ties applicationWillTerminate() to the application's quit (nothing: the
  // caller calls it).
  bool observeApplicationQuit = false;
  // Whether this user may replace the install folder; updates are offered
  // only where it is yes.
  ApplicationFolder::Replaceable install = ApplicationFolder::Replaceable::yes;

  // The running program: Info.json beside it, its application folder as the
  // install folder (updates are offered only when it is one and this user may
  // replace it), the installer tool beside it, Qt's event loop as the main
  // thread and its timers as the clock. `presentAlert` is left to the views.
  static AppUpdaterEnvironment forApplication(QSettings& defaults);
};

class AppUpdater final : public QObject, public UpdaterDelegate {
  Q_OBJECT
  Q_PROPERTY(bool canCheckForUpdates READ canCheckForUpdates NOTIFY canCheckForUpdatesChanged)
  Q_PROPERTY(bool automaticallyChecksForUpdates READ automaticallyChecksForUpdates WRITE
                 setAutomaticallyChecksForUpdates NOTIFY automaticallyChecksForUpdatesChanged)

 public:
  static constexpr const char* kFeedURLKey = "TWUpdateFeedURL";
  static constexpr const char* kPublicEDKeyKey = "TWUpdatePublicEDKey";
  static constexpr const char* kUpdatingFromVersionKey = "updatingFromVersion";
  static constexpr const char* kAutomaticChecksKey = "updateAutomaticChecks";
  static constexpr std::chrono::seconds kRetryInterval{10};
  static constexpr int kMaximumRetries = 60;

  // Main thread; `model` must outlive the updater.
  AppUpdater(UpdateModelAccess& model, AppUpdaterEnvironment environment);
  // The same over a model access the updater keeps.
  AppUpdater(std::unique_ptr<UpdateModelAccess> model, AppUpdaterEnvironment environment);
  ~AppUpdater() override;
  AppUpdater(const AppUpdater&) = delete;
  AppUpdater& operator=(const AppUpdater&) = delete;

  // A feed is configured and the install folder is one the updater may
  // replace.
  bool isAvailable() const { return isAvailable_; }
  // Why updates are not offered, for the Settings tab; empty when they are.
  const std::string& unavailableText() const { return unavailableText_; }
  // What went wrong with the last update, in words for the Settings tab:
  // the check the user asked for or the automatic update that failed, or the
  // update the last launch quit for that did not take, with the installer's
  // reason when it left one. Empty once a check starts again.
  const std::string& failureText() const { return failureText_; }
  const std::string& installedVersion() const { return installedVersion_; }
  bool canCheckForUpdates() const { return canCheckForUpdates_; }
  bool automaticallyChecksForUpdates() const { return automaticallyChecksForUpdates_; }
  void setAutomaticallyChecksForUpdates(bool on);
  bool updateReady() const { return updateReady_; }
  // Present only when updates are available; the views' "Check for Updates…".
  StandardUpdaterController* controller() { return controller_.get(); }

  // The framework's callbacks, main thread.
  bool willCheckForUpdates();
  void didFindUpdate(const UpdateItem& item);
  void didExtractUpdate(const UpdateItem& item) override;
  // Always true: `install` runs once every volume is off, or never (the
  // update then installs at quit).
  bool postponeRelaunch(std::function<void()> install);
  void willInstallUpdate(const UpdateItem& item) override;
  void didAbort(const Error& error, bool userInitiated = false);
  void didAbort(const UpdateError& error, bool userInitiated) override {
    didAbort(static_cast<const Error&>(error), userInitiated);
  }

  // The application quits.
  void applicationWillTerminate();

  // The alert's texts for what is still mounted and the changes waiting.
  static UpdateBusyAlert busyAlert(const std::vector<std::string>& mountedNames,
                                   std::int64_t pendingChanges);
  // The Settings tab's text for updates that are not offered.
  static std::string unavailableTextFor(bool hasFeed, ApplicationFolder::Replaceable install);
  // The Settings tab's text for an update that failed with `reason`.
  static std::string failureTextFor(const std::string& reason, bool userInitiated);
  // "<short version> (<build>)", "?" for a value that is missing or not text.
  static std::string installedVersionOf(const BundleInfo& info);

 signals:
  // On the updater's thread, after the value changed.
  void canCheckForUpdatesChanged();
  void automaticallyChecksForUpdatesChanged();
  void failureTextChanged();

 private:
  bool mayPerformUpdateCheck() override { return willCheckForUpdates(); }
  void didFindValidUpdate(const UpdateItem& item) override { didFindUpdate(item); }
  bool shouldPostponeRelaunch(const UpdateItem&, std::function<void()> install) override {
    return postponeRelaunch(std::move(install));
  }

  void logCompletedUpdate();
  void retryWhenFree(const std::shared_ptr<std::function<void()>>& install, int tries);
  void setCanCheckForUpdates(bool value);
  void setFailureText(std::string text);

  std::unique_ptr<UpdateModelAccess> ownedModel_;  // before model_, which may name it
  UpdateModelAccess& model_;
  AppUpdaterEnvironment environment_;
  Logger logger_{"update"};
  std::string installedVersion_;
  bool isAvailable_ = false;
  std::string unavailableText_;
  std::string failureText_;
  bool canCheckForUpdates_ = false;
  bool automaticallyChecksForUpdates_ = false;
  bool updateReady_ = false;
  // The application quits with a release waiting: whatever becomes of it,
  // the next launch says whether it took.
  bool quitting_ = false;
  // Callbacks that may run after this object is gone (timers, the model's
  // completions) hold this weakly.
  std::shared_ptr<AppUpdater*> self_ = std::make_shared<AppUpdater*>(this);
  // Last, so the framework stops before anything it calls into goes.
  std::unique_ptr<StandardUpdaterController> controller_;
};

}  // namespace varnel
