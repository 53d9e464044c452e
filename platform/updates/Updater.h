#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "Shared/Base/Mutex.h"
#include "platform/updates/UpdateDownloader.h"
#include "platform/updates/UpdateItem.h"
#include "platform/updates/UpdaterDelegate.h"

namespace varnel {

struct UpdaterConfiguration {
  std::string feedURL;      // https
  std::string publicEDKey;  // base64 of the raw Ed25519 release key
  std::string currentBuild;
  // The folder a release replaces, and the program in it to relaunch.
  std::filesystem::path installFolder;
  std::filesystem::path relaunchProgram;  // relative to installFolder
  std::filesystem::path installerTool;    // varnel-update-installer
  // Where the installer writes why it refused or failed, for the Varnel it
  // starts again (UpdateFailureNote); empty: nowhere.
  std::filesystem::path failureNote;
  // The process the installer waits for; 0 means this one.
  pid_t applicationPid = 0;
  std::optional<std::string> extraCAFile;
  // Scheduled checks: the first this long after start, then every interval.
  std::chrono::milliseconds firstScheduledCheck = std::chrono::minutes(1);
  std::chrono::milliseconds checkInterval = std::chrono::hours(24);
  // Runs a job on the application's main thread.
  std::function<void(std::function<void()>)> postToMain;
  // The stored automatic-check choice (none: never chosen, which means on).
  std::function<std::optional<bool>()> loadAutomaticChecks;
  std::function<void(bool)> storeAutomaticChecks;
  // Quits the application after a release is handed to the installer for a
  // relaunch.
  std::function<void()> quitApplication;
};

// Checks the feed, downloads, verifies and unpacks a newer release on a
// worker thread, and hands it to the installer tool, which swaps it in once
// the application has quit. One cycle runs at a time; `canCheckForUpdates` is
// false while one does and once a release waits for installation. Created,
// used and destroyed on the main thread; the install action it hands the
// delegate must not outlive it.
class Updater {
 public:
  Updater(UpdaterConfiguration configuration, UpdaterDelegate* delegate);
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // Starts the worker and the schedule. Call once. A release unpacked by an
  // earlier launch and never installed (its application quit without
  // installing it) waits again: the delegate hears didExtractUpdate alone,
  // and the release installs at quit.
  void start();

  bool canCheckForUpdates() const;
  // Called on the main thread whenever canCheckForUpdates changes, and at
  // once with the current value.
  void observeCanCheckForUpdates(const std::function<void(bool)>& observer);

  bool automaticallyChecksForUpdates() const;
  void setAutomaticallyChecksForUpdates(bool on);

  // A check the user asked for; ignored while a cycle runs. Its failure, and
  // a failure to install the release it found, reaches the delegate as one
  // the user asked for.
  void checkForUpdates();

  // The application quits: an unpacked release that waits is handed to the
  // installer without a relaunch. Main thread.
  void applicationWillTerminate();

 private:
  enum class Phase { idle, running, readyToInstall, installing };

  void run(std::stop_token stop);
  void cycle(std::stop_token stop, bool userInitiated);
  void installReady(bool relaunch);
  // Takes up a release kept by an earlier launch; drops a stale one.
  void resumeKeptRelease();
  void setPhase(Phase phase);
  // Runs `job` on the main thread and waits for it, unless stopping.
  bool onMainAndWait(const std::function<void()>& job, std::stop_token stop);
  void onMain(std::function<void()> job);

  const UpdaterConfiguration configuration_;
  UpdaterDelegate* const delegate_;
  const std::filesystem::path staging_;
  UpdateDownloader downloader_;

  // Jobs posted to the main thread check it, so none runs after the updater
  // is gone (it is destroyed on the main thread too).
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);

  mutable Mutex mutex_;
  CondVar wake_;
  Phase phase_ GUARDED_BY(mutex_) = Phase::idle;
  bool checkRequested_ GUARDED_BY(mutex_) = false;
  bool automaticChecks_ GUARDED_BY(mutex_) = true;
  std::optional<UpdateItem> ready_ GUARDED_BY(mutex_);
  std::filesystem::path readyFolder_ GUARDED_BY(mutex_);
  // Whether the release that waits came from a check the user asked for, so
  // a failure to install it is told as that check's.
  bool readyUserInitiated_ GUARDED_BY(mutex_) = false;
  std::function<void(bool)> canCheckObserver_ GUARDED_BY(mutex_);
  std::jthread worker_;
};

}  // namespace varnel
