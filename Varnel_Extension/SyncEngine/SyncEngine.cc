// Start-up, run loop, tick and its error mapping, catch-ups and the
// publication gate. The remote-state, pull-health and access work is in
// SyncEngineRemoteState.cc, SyncEnginePullHealth.cc and SyncEngineAccess.cc.
#include "Varnel_Extension/SyncEngine/SyncEngine.h"

#include <algorithm>
#include <vector>

#include "Shared/Records/DrivePermission.h"
#include "Shared/Records/StorageClientError.h"
#include "Shared/Replica/ReplicaMetadataKeys.h"
#include "Shared/Support/CancellationError.h"
#include "Shared/Support/SyncPoint.h"

namespace varnel {
namespace {

constexpr double kTickSpacingSeconds = 2.0;

SyncEngine::Options withDefaultClock(SyncEngine::Options options) {
  if (!options.clock) options.clock = [] { return Date::now(); };
  return options;
}

}  // namespace

SyncEngine::SyncEngine(ReplicaStore& store, StorageTransport& api, std::string organizationId,
                       std::string driveId, NodeRemapped onNodeRemapped, Options options)
    : store_(store),
      api_(api),
      organizationId_(std::move(organizationId)),
      driveId_(std::move(driveId)),
      onNodeRemapped_(std::move(onNodeRemapped)),
      options_(withDefaultClock(std::move(options))) {}

SyncEngine::SyncEngine(ReplicaStore& store, StorageTransport& api, std::string organizationId,
                       std::string driveId, NodeRemapped onNodeRemapped)
    : SyncEngine(store, api, std::move(organizationId), std::move(driveId),
                 std::move(onNodeRemapped), Options{}) {}

SyncEngine::~SyncEngine() {
  stop();
  stopUploadTasks();
}

// ---- Start-up and run loop ----

void SyncEngine::startUp(std::stop_token stop) {
  store_.staging().prepareForMount(driveId_);
  store_.queue().requeueInFlightOperations(driveId_);
  refreshPermission(true, stop);
  try {
    refreshUsage(true, stop);
  } catch (...) {
    // The usage only informs the host application; the mount goes on.
    logger_.dropped(LogLevel::notice, "usage_refresh_failed", {LogField::priv("drive", driveId_)});
  }
  // No upload can run yet, so the start-up needs no gate; a failure fails the
  // mount rather than counting as a pull failure.
  if (!store_.remote().isBootstrapped(driveId_, organizationId_)) bootstrap(stop);
  pullChanges(stop);
}

void SyncEngine::run(std::stop_token stop) {
  {
    MutexLock lock(mu_);
    if (running_) return;
    running_ = true;
  }
  std::optional<SyncPullStall> stall = store_.health().pullHealth(driveId_);
  {
    MutexLock lock(mu_);
    consecutivePullFailures_ = stall ? stall->attemptCount : 0;
  }
  // Local changes wake the loop as they are queued, rather than waiting
  // for the next idle pass.
  struct Listening {
    ReplicaStore& store;
    std::uint64_t token;
    ~Listening() { store.queue().removeQueueListener(token); }
  } listening{store_, store_.queue().addQueueListener(driveId_, [this](Date due) { wakeAt(due); })};
  while (running() && !stop.stop_requested()) {
    {
      MutexLock lock(mu_);
      idleSleepCut_ = false;
      announcedDue_.reset();
    }
    TEST_SYNC_POINT("SyncEngine::PassStarted");
    bool stalled;
    {
      MutexLock lock(mu_);
      stalled = consecutivePullFailures_ > 0;
    }
    // The host application clears an authentication stall after a new
    // sign-in; the next tick is then due at once.
    if (stalled && !store_.health().pullHealth(driveId_)) {
      MutexLock lock(mu_);
      consecutivePullFailures_ = 0;
      nextPullAttempt_ = kDistantPast;
    }
    const Date now = options_.clock();
    bool due;
    {
      MutexLock lock(mu_);
      // A pull that yielded to local work goes on in the very next pass.
      due = pullUnderWay_ != nullptr ||
            now >= std::max(nextPullAttempt_, lastPullStartedAt_.adding(kTickSpacingSeconds));
      if (due) lastPullStartedAt_ = now;
    }
    if (due) runTick(stop, true);
    if (!running() || stop.stop_requested()) break;

    if (store_.health().allowsWrites(driveId_, std::nullopt) &&
        store_.remote().isBootstrapped(driveId_, organizationId_) && claimNextOperation(stop)) {
      continue;
    }
    if (pullUnderWay()) continue;
    idleSleep(stop);
  }
  stopUploadTasks();
}

void SyncEngine::stop() {
  MutexLock lock(mu_);
  running_ = false;
  changed_.notifyAll();
}

bool SyncEngine::running() const {
  MutexLock lock(mu_);
  return running_;
}

void SyncEngine::idleSleep(const std::stop_token& stop) {
  using Clock = std::chrono::steady_clock;
  auto deadline = Clock::now() + options_.idleSleep;
  // A wall-clock due time as a point of the sleep's steady clock.
  auto steadyAt = [](Date due) {
    const double seconds = std::max(0.0, due.secondsSince(Date::now()));
    return Clock::now() +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  };
  // Due times the replica's retries and readiness stamp use the system
  // clock, as the claim does. What is due already and was not claimed
  // waits for a wake-up (an upload task ending) or the next pass.
  // With every upload slot taken, no due time makes anything claimable:
  // only a task's end does, and it cuts the sleep short. Waking at each due
  // time would spin the loop (new files come due every few milliseconds
  // while they are made), each pass taking the replica from the creates.
  const bool slotsFull = uploadTasksRunning() >= kMostUploadTasks;
  std::optional<Date> next;
  try {
    if (!slotsFull) next = store_.queue().nextAttemptAfter(driveId_, Date::now());
  } catch (const std::exception& e) {
    logger_.error("next_attempt_read_failed", {LogField::pub("error", e.what())});
  }
  if (next) deadline = std::min(deadline, steadyAt(*next));
  TEST_SYNC_POINT("SyncEngine::IdleSleepStarted");
  MutexLock lock(mu_);
  for (;;) {
    auto until = deadline;
    if (announcedDue_ && !slotsFull) until = std::min(until, steadyAt(*announcedDue_));
    if (idleSleepCut_ || !running_ || stop.stop_requested() || Clock::now() >= until) break;
    changed_.waitUntil(mu_, until, stop);
  }
}

void SyncEngine::cutIdleSleepShort() {
  MutexLock lock(mu_);
  idleSleepCut_ = true;
  changed_.notifyAll();
}

void SyncEngine::wakeAt(Date due) {
  MutexLock lock(mu_);
  if (due.secondsSince(Date::now()) <= 0) {
    idleSleepCut_ = true;
  } else if (!announcedDue_ || due.secondsSince(*announcedDue_) < 0) {
    announcedDue_ = due;
  } else {
    return;
  }
  changed_.notifyAll();
}

void SyncEngine::stopUploadTasks() {
  std::map<std::string, std::unique_ptr<std::jthread>> tasks;
  std::vector<std::unique_ptr<std::jthread>> finished;
  {
    MutexLock lock(mu_);
    tasks.swap(uploadTasks_);
    finished.swap(finishedUploads_);
  }
  for (auto& [id, task] : tasks) task->request_stop();
  for (auto& [id, task] : tasks) {
    if (task->joinable()) task->join();
  }
  // A task whose entry was swapped out above finds no entry of its own, so
  // nothing joins it twice.
  for (auto& task : finished) {
    if (task->joinable()) task->join();
  }
}

// ---- Tick ----

void SyncEngine::tick(std::stop_token stop) { runTick(stop, false); }

void SyncEngine::runTick(const std::stop_token& stop, bool mayYield) {
  bool caughtUp;
  try {
    refreshPermission(false, stop);
    try {
      refreshUsage(false, stop);
    } catch (...) {
      // Usage is informative; a failure must not hold back the pull. A tick
      // asks for it only when it is due, so this logs at that pace at most.
      logger_.dropped(LogLevel::notice, "usage_refresh_failed",
                      {LogField::priv("drive", driveId_)});
    }
    caughtUp = runCatchUp(stop, mayYield);
  } catch (...) {
    // A permission refresh fails before the catch-up takes the pull.
    dropPullUnderWay();
    mapTickError(std::current_exception(), stop);
    return;
  }
  // The pull itself succeeded; a replica that cannot store the flag must not
  // turn it into a recorded failure. A pull that yielded has reached the
  // service too, and the offline flag would refuse the very local changes it
  // yielded to.
  try {
    store_.health().clearKnownOffline();
  } catch (const std::exception& e) {
    logger_.error("connectivity_write_failed", {LogField::pub("error", e.what())});
  }
  // Only a pull that reached the end is a success: one that yielded and
  // then fails still counts and backs off as one failure.
  if (caughtUp) recordPullSuccess();
}

void SyncEngine::mapTickError(const std::exception_ptr& error, const std::stop_token& stop) {
  try {
    std::rethrow_exception(error);
  } catch (const StorageClientError& e) {
    using Recovery = StorageClientError::Recovery;
    switch (e.recovery()) {
      case Recovery::needsAccess:
      case Recovery::gone: {
        markRevoked();
        store_.connection().recordDiagnostic("access", "Drive access was revoked",
                                             {{"status", std::to_string(e.status())}});
        MutexLock lock(mu_);
        running_ = false;
        changed_.notifyAll();
        return;
      }
      case Recovery::retryLater:
        if (e.kind() == StorageClientError::Kind::interrupted) {
          logger_.notice("pull_interrupted", {LogField::priv("drive", driveId_)});
          return;
        }
        // A request cut short by our own stop is not a sign of being offline.
        if (!stop.stop_requested()) {
          try {
            store_.health().markKnownOffline();
          } catch (...) {
            // Only the host's offline notice is lost; the next tick pulls
            // again all the same.
            logger_.dropped(LogLevel::error, "connectivity_write_failed");
          }
        }
        return;
      case Recovery::renewCredentials:
      case Recovery::reconcile:
      case Recovery::needsStorage:
      case Recovery::failed: break;
    }
  } catch (const CancellationError&) {
    return;
  } catch (...) {
    // Nothing is dropped: every other failure is recorded below.
  }
  recordPullFailure(error);
}

void SyncEngine::markRevoked() noexcept {
  try {
    store_.queue().markDriveRevoked(driveId_, organizationId_);
  } catch (...) {
    // The engine stops all the same; the next mount asks the service again.
    logWithoutThrowing([&] { logger_.dropped(LogLevel::error, "revocation_persist_failed"); });
  }
}

// ---- Catch-ups and the publication gate ----

void SyncEngine::catchUp(std::stop_token stop) { runCatchUp(stop, false); }

bool SyncEngine::runCatchUp(const std::stop_token& stop, bool mayYield) {
  std::uint64_t ticket;
  {
    MutexLock lock(mu_);
    ticket = nextCatchUpTicket_++;
    // The predecessor's end is awaited whatever its outcome and whether or
    // not this caller is cancelled meanwhile.
    while (catchUpTicketServed_ != ticket) changed_.wait(mu_);
  }
  struct Served {
    SyncEngine* engine;
    ~Served() {
      MutexLock lock(engine->mu_);
      ++engine->catchUpTicketServed_;
      engine->changed_.notifyAll();
    }
  } served{this};
  return performCatchUp(stop, mayYield);
}

bool SyncEngine::performCatchUp(const std::stop_token& stop, bool mayYield) {
  beginCatchUp();
  bool caughtUp;
  try {
    TEST_SYNC_POINT("SyncEngine::CatchUpHoldsGate");
    if (!store_.remote().isBootstrapped(driveId_, organizationId_)) bootstrap(stop);
    caughtUp = continuePull(stop, mayYield);
  } catch (...) {
    // A bootstrap may fail before the pull takes it.
    dropPullUnderWay();
    endCatchUp(false);
    throw;
  }
  endCatchUp(!caughtUp);
  return caughtUp;
}

void SyncEngine::beginCatchUp() {
  {
    MutexLock lock(mu_);
    ++catchUpsWaiting_;
  }
  TEST_SYNC_POINT("SyncEngine::CatchUpWaiting");
  MutexLock lock(mu_);
  // Not cancellable: publications already admitted always end.
  while (!publishing_.empty()) changed_.wait(mu_);
  --catchUpsWaiting_;
  catchingUp_ = true;
}

void SyncEngine::endCatchUp(bool handOver) {
  MutexLock lock(mu_);
  catchingUp_ = false;
  if (handOver) {
    // Admitted here, in the step that opens the gate, the publications the
    // pull yielded to run before it takes the gate again; left to wake on
    // their own, they could keep losing the gate to the pull's next pass.
    publishing_.insert(waitingPublishers_.begin(), waitingPublishers_.end());
    waitingPublishers_.clear();
  }
  changed_.notifyAll();
}

bool SyncEngine::localWorkWaits(std::chrono::steady_clock::time_point sliceStart) const {
  MutexLock lock(mu_);
  if (!waitingPublishers_.empty() || idleSleepCut_) return true;
  if (announcedDue_ && announcedDue_->secondsSince(Date::now()) <= 0) return true;
  return std::chrono::steady_clock::now() - sliceStart >= kLongestPullSlice;
}

bool SyncEngine::pullUnderWay() const {
  MutexLock lock(mu_);
  return pullUnderWay_ != nullptr;
}

void SyncEngine::dropPullUnderWay() {
  MutexLock lock(mu_);
  pullUnderWay_.reset();
}

void SyncEngine::beginPublishing(const std::string& operationId) {
  {
    MutexLock lock(mu_);
    if (!catchingUp_ && catchUpsWaiting_ == 0) {
      publishing_.insert(operationId);
      return;
    }
  }
  TEST_SYNC_POINT("SyncEngine::PublicationWaiting");
  MutexLock lock(mu_);
  waitingPublishers_.insert(operationId);
  while ((catchingUp_ || catchUpsWaiting_ > 0) && waitingPublishers_.contains(operationId)) {
    changed_.wait(mu_);
  }
  // An id no longer waiting was handed over by a yielding pull, into
  // publishing_ already.
  if (waitingPublishers_.erase(operationId) > 0) publishing_.insert(operationId);
}

void SyncEngine::endPublishing(const std::string& operationId) {
  MutexLock lock(mu_);
  if (publishing_.erase(operationId) > 0) changed_.notifyAll();
}

// ---- Observation ----

std::int64_t SyncEngine::consecutivePullFailures() const {
  MutexLock lock(mu_);
  return consecutivePullFailures_;
}

Date SyncEngine::nextPullAttempt() const {
  MutexLock lock(mu_);
  return nextPullAttempt_;
}

bool SyncEngine::catchingUp() const {
  MutexLock lock(mu_);
  return catchingUp_;
}

std::int64_t SyncEngine::catchUpsWaiting() const {
  MutexLock lock(mu_);
  return catchUpsWaiting_;
}

std::size_t SyncEngine::publishingCount() const {
  MutexLock lock(mu_);
  return publishing_.size();
}

// ---- Requests ----

std::string SyncEngine::get(const std::string& path, const std::stop_token& stop) {
  return api_.send(path, "GET", std::nullopt, stop);
}

}  // namespace varnel
