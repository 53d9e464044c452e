#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Shared/Base/Date.h"
#include "Shared/Base/Logger.h"
#include "Shared/Base/Mutex.h"
#include "Shared/Client/StorageTransport.h"
#include "Shared/Records/SyncPullStall.h"
#include "Shared/Replica/ReplicaStore.h"
#include "Varnel_Extension/SyncEngine/EngineUploads.h"
#include "Varnel_Extension/SyncEngine/ProgressWatch.h"

namespace varnel {

// Keeps one mounted Drive's replica in step with the service: the start-up of
// the mount, the run loop (ticks of permission, usage and catch-up; claiming
// of queued work), pull health with backoff, and the publication gate that
// keeps catch-ups and upload publications apart.
//
// Thread safety: every member may be called from any thread. The engine's
// state is guarded by one mutex that is never held across a request or a
// replica call; state is re-checked after each of them. Blocking operations
// take a stop_token; cancelling it ends the request under way.
//
// Lifetime: the store and the transport must outlive the engine. The run
// loop runs on the caller's thread (normally a std::jthread the volume
// keeps); stop it with stop() plus request_stop() and join before destroying
// the engine.
class SyncEngine {
 public:
  using NodeRemapped = std::function<void(const std::string& oldId, const std::string& newId)>;

  // Seams that tests replace: the wall clock of pacing, backoff and refresh
  // stamps (empty: the system's), and the length of the idle sleep (steady
  // clock). `uploads` is the Drive's upload coordinator; without one (only tests
  // build such an engine), a due upload is never claimed and the changes
  // queued behind it wait too.
  // The most pages one change pull or one snapshot bootstrap reads: 20,000
  // pages of up to 500 items is ten million, more than any Drive holds, so a
  // pull still going past it is a service leading it on (a cursor creeping
  // toward a latest cursor it never reaches) and fails instead.
  static constexpr std::int64_t kMostPagesPerPull = 20'000;

  struct Options {
    std::function<Date()> clock;
    std::chrono::milliseconds idleSleep{2000};
    std::int64_t mostPagesPerPull = kMostPagesPerPull;
    std::shared_ptr<EngineUploads> uploads;
  };

  // How long a claimed operation stays leased to the engine; a row still in
  // flight after it is claimable again.
  static constexpr double kLeaseSeconds = 300;
  // Upload tasks of one Drive running at once.
  static constexpr std::size_t kMostUploadTasks = 4;
  // A counted failure that makes this many attempts rolls the change back
  // (on a bootstrapped Drive).
  static constexpr std::int64_t kAttemptsBeforeRollback = ReplicaQueue::kAttemptsBeforeGivingUp;

  // A date before every date the engine compares with.
  static constexpr Date kDistantPast = Date::fromSecondsSince1970(-63114076800.0);

  SyncEngine(ReplicaStore& store, StorageTransport& api, std::string organizationId,
             std::string driveId, NodeRemapped onNodeRemapped, Options options);
  SyncEngine(ReplicaStore& store, StorageTransport& api, std::string organizationId,
             std::string driveId, NodeRemapped onNodeRemapped = {});
  ~SyncEngine();
  SyncEngine(const SyncEngine&) = delete;
  SyncEngine& operator=(const SyncEngine&) = delete;

  // ---- Driven by the volume ----

  // The mount's start-up: prepare and requeue, forced permission refresh
  // (its failure ends the start-up), forced usage refresh (failure ignored),
  // then bootstrap when needed and a change pull. Throws the first failure.
  void startUp(std::stop_token stop = {});
  // Runs until running() is cleared or `stop` is requested; returns at once
  // when a loop already runs. Never throws. On leaving, stops and joins its
  // upload tasks.
  void run(std::stop_token stop = {});
  // Clears running() and wakes an idle sleep.
  void stop();
  bool running() const;

  // ---- Ticks and catch-ups ----

  // Permission, usage and catch-up, with every error mapped; never throws.
  // The run loop's own ticks may end a long pull early for local work and
  // go on with it in the next pass; this one always pulls to the end.
  void tick(std::stop_token stop = {});
  // One catch-up (bootstrap when needed, then a pull) through the gate,
  // after every catch-up asked for before it. Throws its failure.
  void catchUp(std::stop_token stop = {});

  // ---- Publication gate ----

  // Blocks while a catch-up runs or waits, then admits the publication.
  // A pull that yields to local work admits the publications waiting then
  // before it asks for the gate again. Does not observe cancellation: an
  // admitted publication must be ended.
  void beginPublishing(const std::string& operationId);
  // Ends a publication; unknown ids are ignored.
  void endPublishing(const std::string& operationId);

  // ---- Remote state (pull, bootstrap, refreshes) ----

  // Pulls up to the feed's latest position, going on with a pull that the
  // run loop left for local work.
  void pullChanges(std::stop_token stop = {});
  void bootstrap(std::stop_token stop = {});
  // Throws PosixError(EACCES) after marking a Drive that left the list.
  void refreshPermission(bool force, std::stop_token stop = {});
  void refreshUsage(bool force, std::stop_token stop = {});

  // ---- Pull health ----

  void recordPullSuccess() noexcept;
  void recordPullFailure(const std::exception_ptr& error) noexcept;
  static SyncPullFailureReason pullFailureReason(const std::exception_ptr& error);
  // The backoff delay after `n` failures in a row: min(2^max(n,1), 300) s.
  static double backoffSeconds(std::int64_t failures);

  // ---- Push side (SyncEnginePush.cc, SyncEnginePushOutcomes.cc) ----

  // Claims at most one due operation in one immediate transaction and
  // pushes it: a command at once (only while no upload task runs), an upload
  // in a task of its own (at most kMostUploadTasks). True when it started an
  // upload or committed a command; the loop then runs again without sleep.
  // Never throws: a failing claim claims nothing and returns false.
  bool claimNextOperation(std::stop_token stop);
  // Pushes one claimed operation (upload or command), commits an accepted
  // one and records the outcome of a failed one. True exactly when it
  // committed. Never throws.
  bool flush(const PendingOperation& operation, std::stop_token stop = {});
  // True for a createFile or replaceContent with an upload row; throws the
  // lookup's failure.
  bool hasUploadRow(const PendingOperation& operation);
  // Ends the idle sleep early, or the next one at once when the loop is in
  // a pass; called when an upload task ends (its slot is free again).
  void cutIdleSleepShort();
  // Something of the Drive's queue falls due at `due`: a due time already
  // reached cuts the idle sleep short as above; a later one ends the sleep
  // when it comes, if that is before the sleep's own end.
  void wakeAt(Date due);
  std::size_t uploadTasksRunning() const;

  // ---- Observation, for the volume and tests ----

  std::int64_t consecutivePullFailures() const;
  Date nextPullAttempt() const;
  bool catchingUp() const;
  std::int64_t catchUpsWaiting() const;
  std::size_t publishingCount() const;

  const std::string& organizationId() const { return organizationId_; }
  const std::string& driveId() const { return driveId_; }

 private:
  // A change pull from its first request to the feed's end. A pull that
  // yields to local work is kept for the next catch-up, so its counts, its
  // page bound and the items its progress watch remembers span every
  // catch-up it takes.
  struct ChangePull {
    ChangePull(const Logger& logger, std::int64_t from);
    const std::chrono::steady_clock::time_point start;
    const std::int64_t fromCursor;
    std::int64_t pages = 0;
    std::int64_t items = 0;
    int bootstraps = 0;
    ProgressWatch progress;
  };

  // The longest a run-loop pull keeps the loop from the queue when no
  // wake-up says work is waiting: about one idle sleep, so work the loop
  // only finds by looking (retries falling due, changes queued by the host
  // application) waits no longer than it would for an idle pass.
  static constexpr std::chrono::milliseconds kLongestPullSlice{2000};

  // The tick; with `mayYield`, the run loop's kind. Never throws.
  void runTick(const std::stop_token& stop, bool mayYield);
  // True when the catch-up caught up; false when its pull yielded.
  bool runCatchUp(const std::stop_token& stop, bool mayYield);
  void mapTickError(const std::exception_ptr& error, const std::stop_token& stop);
  void markRevoked() noexcept;
  bool performCatchUp(const std::stop_token& stop, bool mayYield);
  void beginCatchUp();
  // With `handOver`, the publications waiting for the gate are admitted in
  // the same step that opens it.
  void endCatchUp(bool handOver);
  // Pulls from the stored cursor, going on with a pull kept from before.
  // With `mayYield`, leaves the pull for the next catch-up once local work
  // waits (false); true once caught up. Throws every failure and drops the
  // pull then.
  bool continuePull(const std::stop_token& stop, bool mayYield);
  // Between pages of a run-loop pull: a publication waits for the gate, a
  // wake-up came, or the slice that began at `sliceStart` is used up.
  bool localWorkWaits(std::chrono::steady_clock::time_point sliceStart) const;
  bool pullUnderWay() const;
  // A failure ends the pull under way: the next one starts afresh, after
  // the failure's backoff, instead of at once.
  void dropPullUnderWay();
  void idleSleep(const std::stop_token& stop);
  void stopUploadTasks();
  std::string get(const std::string& path, const std::stop_token& stop);
  // Ends a pull that passed options_.mostPagesPerPull pages.
  [[noreturn]] void failEndlessPull(const char* what, std::int64_t pages);

  // Push internals (SyncEnginePush.cc, SyncEnginePushOutcomes.cc).
  void startUploadTask(const PendingOperation& operation);
  void runUploadTask(const PendingOperation& operation, std::stop_token stop);
  void reapFinishedUploads();
  bool flushUpload(const PendingOperation& operation, const std::stop_token& stop);
  bool flushCommand(const PendingOperation& operation, const std::stop_token& stop);
  std::string commandPayload(const PendingOperation& operation);
  void announceRemap(const std::optional<ReplicaQueue::NodeIdReplacement>& remap);
  void noteCommitted(const PendingOperation& operation) noexcept;
  void handlePushFailure(const PendingOperation& operation, const std::exception_ptr& error,
                         const std::stop_token& stop) noexcept;
  void handleConflict(const PendingOperation& operation, const std::string& reason,
                      const std::stop_token& stop);
  void handleQuota(const PendingOperation& operation) noexcept;
  void handleAccessDenied(const PendingOperation& operation, const std::string& message,
                          const std::stop_token& stop);
  void handleCountedFailure(const PendingOperation& operation, const std::exception_ptr& error);
  // Drops a content change whose file was deleted here since it was queued;
  // true when it did. Never throws.
  bool dropSupersededContentChange(const PendingOperation& operation) noexcept;
  void retryLater(const PendingOperation& operation, std::int64_t attempt,
                  const std::exception_ptr& error) noexcept;

  ReplicaStore& store_;
  StorageTransport& api_;
  const std::string organizationId_;
  const std::string driveId_;
  const NodeRemapped onNodeRemapped_;
  const Options options_;
  const Logger logger_{"sync"};

  mutable Mutex mu_;
  CondVar changed_;  // gate, catch-up order, idle sleep and stop
  bool running_ GUARDED_BY(mu_) = false;
  Date lastPermissionRefresh_ GUARDED_BY(mu_) = kDistantPast;
  Date lastUsageRefresh_ GUARDED_BY(mu_) = kDistantPast;
  std::int64_t consecutivePullFailures_ GUARDED_BY(mu_) = 0;
  Date nextPullAttempt_ GUARDED_BY(mu_) = kDistantPast;
  Date lastPullStartedAt_ GUARDED_BY(mu_) = kDistantPast;
  // Running upload tasks by operation id, one at most per operation: the
  // claim passes over the operations listed here. A task moves its own
  // thread to finishedUploads_ as its last step; the loop joins those, never
  // under mu_.
  std::map<std::string, std::unique_ptr<std::jthread>> uploadTasks_ GUARDED_BY(mu_);
  std::vector<std::unique_ptr<std::jthread>> finishedUploads_ GUARDED_BY(mu_);
  // Set by a wake-up and cleared at the start of each pass: one that comes
  // during a pass ends the sleep after it at once.
  bool idleSleepCut_ GUARDED_BY(mu_) = false;
  // The earliest due time announced since the pass started.
  std::optional<Date> announcedDue_ GUARDED_BY(mu_);
  // Catch-ups run in the order of their tickets, each after the one before
  // has ended, whatever its outcome.
  std::uint64_t nextCatchUpTicket_ GUARDED_BY(mu_) = 0;
  std::uint64_t catchUpTicketServed_ GUARDED_BY(mu_) = 0;
  std::set<std::string> publishing_ GUARDED_BY(mu_);
  // Publications waiting for the gate, by operation id.
  std::set<std::string> waitingPublishers_ GUARDED_BY(mu_);
  bool catchingUp_ GUARDED_BY(mu_) = false;
  std::int64_t catchUpsWaiting_ GUARDED_BY(mu_) = 0;
  // A pull that yielded to local work; taken by the next catch-up.
  std::unique_ptr<ChangePull> pullUnderWay_ GUARDED_BY(mu_);
};

}  // namespace varnel
