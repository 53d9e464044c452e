/*
 * Runs the update cycle on a worker thread and reports to the delegate on the main thread. Shared
 * state sits under mutex_. phase_ goes from idle to running for a cycle, to readyToInstall once a
 * release is verified and unpacked, and to installing once installReady takes it. run sleeps on
 * wake_ until a user request or the schedule is due, then calls cycle. cycle fetches, compares,
 * downloads, verifies, unpacks, checks and records the release. start must run resumeKeptRelease
 * before the worker exists. installReady hands the release to the installer tool.
 */
#include "platform/updates/Updater.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>

#include "Shared/Base/Concat.h"
#include "platform/updates/UpdateArchiveExtractor.h"
#include "platform/updates/UpdateArchiveVerifier.h"
#include "platform/updates/UpdateError.h"
#include "platform/updates/UpdateFeed.h"
#include "platform/updates/UpdateInstaller.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;

// Beside the unpacked release: the feed entry it came from, in the feed's
// own form, written once the release is verified and unpacked.
fs::path readyRecordIn(const fs::path& staging) { return staging / "ready.json"; }

void writeReadyRecord(const fs::path& staging, const UpdateItem& item) {
  // The keys are the feed's own, so resumeKeptRelease reads the record back with
  // UpdateFeed::parse.
  const nlohmann::json record = {{"version", item.displayVersionString},
                                 {"build", item.versionString},
                                 {"url", item.archiveURL},
                                 {"length", item.length},
                                 {"sha256", item.sha256},
                                 {"edSignature", item.edSignature}};
  // The record is written under a temporary name and then renamed, so ready.json is either
  // complete or absent.
  const fs::path temporary = staging / "ready.json.partial";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << record.dump();
    // A failed write or flush aborts the cycle before any ready.json exists.
    if (!out.flush()) {
      throw UpdateError(UpdateError::extractionFailed, "The unpacked update cannot be recorded.");
    }
  }
  std::error_code ec;
  fs::rename(temporary, readyRecordIn(staging), ec);
  if (ec) {
    throw UpdateError(UpdateError::extractionFailed,
                      "The unpacked update cannot be recorded: " + ec.message() + ".");
  }
}

}  // namespace

Updater::Updater(UpdaterConfiguration configuration, UpdaterDelegate* delegate)
    : configuration_(std::move(configuration)),
      delegate_(delegate),
      staging_(UpdateInstaller::stagingFolderFor(configuration_.installFolder)),
      downloader_(configuration_.extraCAFile) {
  // With no loader, automaticChecks_ keeps its default of true.
  if (configuration_.loadAutomaticChecks) {
    std::optional<bool> stored = configuration_.loadAutomaticChecks();
    MutexLock lock(mutex_);
    automaticChecks_ = stored.value_or(true);
  }
}

Updater::~Updater() {
  // Cleared first, so main-thread jobs still queued become no-ops.
  alive_->store(false);
  if (worker_.joinable()) {
    // Stop is requested and the condition variable woken, so a worker sleeping in waitUntil
    // returns and join does not hang.
    worker_.request_stop();
    wake_.notifyAll();
    worker_.join();
  }
}

void Updater::start() {
  // Runs before the worker exists, so a resumed readyToInstall phase is in place before run first
  // looks at phase_.
  resumeKeptRelease();
  worker_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

bool Updater::canCheckForUpdates() const {
  MutexLock lock(mutex_);
  return phase_ == Phase::idle;
}

void Updater::observeCanCheckForUpdates(const std::function<void(bool)>& observer) {
  bool now = false;
  {
    MutexLock lock(mutex_);
    canCheckObserver_ = observer;
    now = phase_ == Phase::idle;
  }
  // Called outside the lock, so the observer may call back into the updater.
  if (observer) observer(now);
}

bool Updater::automaticallyChecksForUpdates() const {
  MutexLock lock(mutex_);
  return automaticChecks_;
}

void Updater::setAutomaticallyChecksForUpdates(bool on) {
  {
    MutexLock lock(mutex_);
    automaticChecks_ = on;
  }
  if (configuration_.storeAutomaticChecks) configuration_.storeAutomaticChecks(on);
  // Wakes run to recompute its wait: off means sleep until woken, on means wake at the pending
  // schedule.
  wake_.notifyAll();
}

void Updater::checkForUpdates() {
  {
    MutexLock lock(mutex_);
    // Dropped rather than queued when a cycle runs or a release waits.
    if (phase_ != Phase::idle) return;
    checkRequested_ = true;
  }
  wake_.notifyAll();
}

// Without relaunch, installReady does not call quitApplication, since the application is already
// quitting.
void Updater::applicationWillTerminate() { installReady(false); }

void Updater::onMain(std::function<void()> job) {
  // Captures a shared copy of the flag, so the check still works after the Updater is gone.
  std::shared_ptr<std::atomic<bool>> alive = alive_;
  configuration_.postToMain([alive, job = std::move(job)] {
    if (alive->load()) job();
  });
}

bool Updater::onMainAndWait(const std::function<void()>& job, std::stop_token stop) {
  // Shared with the job, so the job can still set it after the worker has given up waiting.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  onMain([job, done] {
    job();
    done->set_value();
  });
  // Polls every 100 ms so a stop request ends the wait. The job may then still run on the main
  // thread.
  while (finished.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
    if (stop.stop_requested()) return false;
  }
  return true;
}

void Updater::setPhase(Phase phase) {
  std::function<void(bool)> observer;
  bool changed = false;
  bool canCheck = false;
  {
    MutexLock lock(mutex_);
    // Only moves into or out of idle change canCheckForUpdates: running to readyToInstall does not
    // notify.
    changed = (phase_ == Phase::idle) != (phase == Phase::idle);
    phase_ = phase;
    canCheck = phase == Phase::idle;
    observer = canCheckObserver_;
  }
  if (changed && observer) onMain([observer, canCheck] { observer(canCheck); });
}

void Updater::run(std::stop_token stop) {
  // The first check is due firstScheduledCheck after the worker starts.
  auto nextScheduled = std::chrono::steady_clock::now() + configuration_.firstScheduledCheck;
  while (!stop.stop_requested()) {
    bool userInitiated = false;
    {
      MutexLock lock(mutex_);
      for (;;) {
        if (stop.stop_requested()) return;
        const auto now = std::chrono::steady_clock::now();
        const bool scheduled = automaticChecks_ && now >= nextScheduled;
        if (phase_ == Phase::idle && (checkRequested_ || scheduled)) break;
        // A request seen while a release waits or installs is dropped, not kept for later.
        if (phase_ != Phase::idle) checkRequested_ = false;
        // Sleeps until the scheduled time only when automatic checks are on and idle. Otherwise it
        // sleeps until woken or stopped.
        wake_.waitUntil(mutex_,
                        automaticChecks_ && phase_ == Phase::idle
                            ? nextScheduled
                            : std::chrono::steady_clock::time_point::max(),
                        stop);
      }
      userInitiated = checkRequested_;
      checkRequested_ = false;
      // Set under the same lock as the test, so a checkForUpdates arriving now is ignored. The
      // observer is notified below, outside the lock.
      phase_ = Phase::running;
    }
    // Counted from every cycle's start, user-asked ones too. With a 24-hour interval, a user check
    // at 10:00 moves the next scheduled check to 10:00 the next day.
    nextScheduled = std::chrono::steady_clock::now() + configuration_.checkInterval;
    {
      std::function<void(bool)> observer;
      {
        MutexLock lock(mutex_);
        observer = canCheckObserver_;
      }
      if (observer) onMain([observer] { observer(false); });
    }
    cycle(stop, userInitiated);
  }
}

void Updater::cycle(std::stop_token stop, bool userInitiated) {
  std::error_code ignored;
  try {
    bool allowed = true;
    // A stop during this wait returns without resetting the phase, because the worker is ending.
    if (!onMainAndWait([&] { allowed = delegate_->mayPerformUpdateCheck(); }, stop)) return;
    if (!allowed) {
      setPhase(Phase::idle);
      return;
    }

    const UpdateItem item = UpdateFeed::parse(downloader_.fetchFeed(configuration_.feedURL, stop));
    // An equal or older build throws noUpdate, which the handler below reports through didAbort.
    if (UpdateFeed::compareVersions(item.versionString, configuration_.currentBuild) <= 0) {
      throw UpdateError(UpdateError::noUpdate, "You're up to date.");
    }
    // A folder the installer would refuse is not worth a download: it may
    // have taken files that are not Varnel's since the application started.
    UpdateInstaller::checkInstallFolder(configuration_.installFolder);
    // Posted without waiting; the download starts right away.
    onMain([this, item] { delegate_->didFindValidUpdate(item); });

    // A fresh, private staging folder: nothing of an earlier attempt is
    // trusted or reused.
    fs::remove_all(staging_, ignored);
    fs::create_directories(staging_.parent_path(), ignored);
    // mkdir fails if removal left anything behind or the parent is missing, so a fresh folder with
    // mode 0700 is required.
    if (::mkdir(staging_.c_str(), 0700) != 0) {
      throw UpdateError(UpdateError::downloadFailed,
                        concat("The update cannot be staged in ", staging_.string(), "."));
    }
    const fs::path archive = staging_ / "release.download";
    const fs::path release = staging_ / "release";
    // Progress is posted only when the whole percentage changes, so at most 101 posts per
    // download.
    auto lastPercent = std::make_shared<int>(-1);
    downloader_.downloadArchive(
        item.archiveURL, item.length, archive,
        [this, lastPercent](std::uint64_t received, std::uint64_t expected) {
          // An expected size of 0 counts as complete rather than dividing by zero.
          const int percent = expected == 0 ? 100 : static_cast<int>(received * 100 / expected);
          if (percent == *lastPercent) return;
          *lastPercent = percent;
          onMain([this, received, expected] { delegate_->downloadProgress(received, expected); });
        },
        stop);
    UpdateArchiveVerifier(configuration_.publicEDKey).verify(archive, item);
    UpdateArchiveExtractor::extract(archive, release);
    fs::remove(archive, ignored);
    // The installer would refuse it at quit; better told now.
    try {
      UpdateInstaller::checkRelease(release, configuration_.relaunchProgram);
    } catch (const UpdateError& error) {
      // Rethrown as extractionFailed, so the delegate sees an unpacking problem.
      throw UpdateError(UpdateError::extractionFailed, error.description());
    }

    // Written only after verification and the release check, so resumeKeptRelease finds only
    // releases that passed them.
    writeReadyRecord(staging_, item);
    {
      MutexLock lock(mutex_);
      ready_ = item;
      readyFolder_ = release;
      readyUserInitiated_ = userInitiated;
      // The state is set before the delegate hears of it, so an install action it runs at once
      // finds readyToInstall.
      phase_ = Phase::readyToInstall;
    }
    onMainAndWait(
        [this, item] {
          delegate_->didExtractUpdate(item);
          const bool postponed =
              delegate_->shouldPostponeRelaunch(item, [this] { installReady(true); });
          // If the delegate does not postpone, the release installs at once with a relaunch.
          // Otherwise it installs through the action handed over.
          if (!postponed) installReady(true);
        },
        stop);
  } catch (const UpdateError& error) {
    // noUpdate leaves the staging folder alone; every other failure deletes it.
    if (error.code() != UpdateError::noUpdate) fs::remove_all(staging_, ignored);
    setPhase(Phase::idle);
    onMain([this, error, userInitiated] { delegate_->didAbort(error, userInitiated); });
  }
}

void Updater::resumeKeptRelease() {
  std::error_code ignored;
  std::ifstream in(readyRecordIn(staging_));
  // No record means nothing is kept, and the folder is left as found.
  if (!in) return;
  std::stringstream text;
  text << in.rdbuf();
  const fs::path release = staging_ / "release";
  try {
    const UpdateItem item = UpdateFeed::parse(text.str());
    // The staging folder is this user's private folder, and nothing reaches
    // it unverified; a release no newer than the running build was installed
    // already (or is older) and only takes up room.
    if (UpdateFeed::compareVersions(item.versionString, configuration_.currentBuild) <= 0 ||
        !fs::is_regular_file(release / configuration_.relaunchProgram)) {
      fs::remove_all(staging_, ignored);
      return;
    }
    {
      MutexLock lock(mutex_);
      ready_ = item;
      readyFolder_ = release;
      // No one asked for it in this launch.
      readyUserInitiated_ = false;
      phase_ = Phase::readyToInstall;
    }
    onMain([this, item] { delegate_->didExtractUpdate(item); });
  } catch (const UpdateError&) {
    // An unreadable or invalid record drops the whole staging folder.
    fs::remove_all(staging_, ignored);
  }
}

void Updater::installReady(bool relaunch) {
  UpdateItem item;
  fs::path release;
  bool userInitiated = false;
  {
    MutexLock lock(mutex_);
    // Only the first call acts. A second one, for example the delegate's action after
    // applicationWillTerminate, finds installing and returns.
    if (phase_ != Phase::readyToInstall || !ready_) return;
    item = *ready_;
    release = readyFolder_;
    userInitiated = readyUserInitiated_;
    phase_ = Phase::installing;
  }
  try {
    // The last look before the application quits: the installer refuses a
    // folder that took other files meanwhile, and the application would then
    // have quit for nothing. The release is dropped, as the installer would.
    UpdateInstaller::checkInstallFolder(configuration_.installFolder);
  } catch (const UpdateError& error) {
    std::error_code ignored;
    fs::remove_all(staging_, ignored);
    {
      MutexLock lock(mutex_);
      ready_.reset();
      readyFolder_.clear();
    }
    setPhase(Phase::idle);
    // Called directly, not posted: the callers shown here run installReady on the main thread.
    delegate_->didAbort(error, userInitiated);
    return;
  }
  delegate_->willInstallUpdate(item);
  UpdateInstallation installation;
  installation.applicationPid =
      configuration_.applicationPid != 0 ? configuration_.applicationPid : ::getpid();
  installation.staged = release;
  installation.installFolder = configuration_.installFolder;
  if (relaunch) installation.relaunch = configuration_.relaunchProgram;
  if (!configuration_.failureNote.empty()) installation.failureNote = configuration_.failureNote;
  try {
    UpdateInstaller::launchDetached(configuration_.installerTool,
                                    UpdateInstaller::arguments(installation));
  } catch (const UpdateError& error) {
    {
      MutexLock lock(mutex_);
      // The release stays ready, so a later call, such as the one at quit, can try again.
      phase_ = Phase::readyToInstall;
    }
    delegate_->didAbort(error, userInitiated);
    return;
  }
  // Only a relaunching install quits the application here.
  if (relaunch && configuration_.quitApplication) configuration_.quitApplication();
}

}  // namespace varnel
