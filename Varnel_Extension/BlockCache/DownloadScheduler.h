#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Shared/Base/Logger.h"
#include "Shared/Base/Mutex.h"
#include "Shared/Base/ThreadAnnotations.h"
#include "Varnel_Extension/BlockCache/ConcurrencyTuner.h"
#include "Varnel_Extension/BlockCache/DownloadId.h"
#include "Varnel_Extension/BlockCache/MonotonicClock.h"

namespace varnel {

// Admits every block download of every volume of the process.
//
// A blocking download (a reader waits on it) is admitted at once, whatever the
// limit. A read-ahead download carries the instant its bytes will be needed
// and is admitted only while no blocking download is active and fewer
// downloads are active than the current limit; waiting read-ahead downloads
// are admitted earliest needed instant first, ties in arrival order. A
// read-ahead download can be promoted to blocking before or after admission.
// The limit starts at 16 and tunes itself between 16 and 32 from the
// throughput of windows of finished downloads (see ConcurrencyTuner).
//
// Caller's contract, per download:
//  - Make a fresh DownloadId (DownloadId::make()) and admit it with start()
//    or startOrPark() before requesting any bytes. An identifier that is
//    already waiting or active is refused with std::logic_error.
//  - Once admitted, call finish() exactly once after the request has ended,
//    with the bytes received (0 when it failed).
//  - A download that was cancelled while it waited holds no slot: do not call
//    finish() for it. Cancellation after admission changes nothing here: the
//    download stays admitted and finish() is still owed.
//  - promote() may be called at any time for a read-ahead download, also
//    before its start() and after its admission.
//
// A waiting download holds no thread: it is a queued continuation. Blocking
// callers on worker threads may use start(), which parks the calling thread
// on top of that continuation.
//
// Thread-safe: every operation takes one internal lock, never performs I/O
// under it and never calls out under it. Continuations run after the lock is
// released, either inline on the thread whose call admitted or cancelled the
// waiter (finish(), promote(), cancelWaiter(), or the thread that requested
// stop on the waiter's stop token), or on the executor given at construction.
class DownloadScheduler {
 public:
  class Urgency {
   public:
    // A reader waits on the download.
    static Urgency blocking() { return Urgency(true, {}); }
    // The download's bytes will be needed at `neededAt`.
    static Urgency readAhead(MonotonicInstant neededAt) { return Urgency(false, neededAt); }

    bool isBlocking() const { return blocking_; }
    // Meaningful for read-ahead only.
    MonotonicInstant neededAt() const { return neededAt_; }

   private:
    Urgency(bool blocking, MonotonicInstant neededAt) : blocking_(blocking), neededAt_(neededAt) {}
    bool blocking_;
    MonotonicInstant neededAt_;
  };

  enum class Admission { admitted, cancelled };

  // Called exactly once for a parked download: `admitted` (the download is
  // active and owes finish()) or `cancelled` (it holds no slot). Must not
  // throw and should only hand the download's work to a thread of its own
  // (a pool): inline it runs on whichever thread admitted or cancelled it,
  // which may hold locks of its own.
  using Continuation = std::function<void(Admission)>;

  // Runs a continuation later on some thread. Must outlive the scheduler.
  using Executor = std::function<void(std::function<void()>)>;

  // Instants from the steady clock; continuations run inline.
  DownloadScheduler();
  // `now` is the time source of the throughput windows and of promotions
  // remembered early; with an `executor`, continuations run on it.
  explicit DownloadScheduler(MonotonicNow now, Executor executor = {});
  // Waiters still parked are resumed with `cancelled`. No other call may run
  // concurrently with or after destruction.
  ~DownloadScheduler();
  DownloadScheduler(const DownloadScheduler&) = delete;
  DownloadScheduler& operator=(const DownloadScheduler&) = delete;

  // The process-wide scheduler, made on first use and never destroyed, so the
  // limit it learns carries over to every later volume. Its continuations run
  // one at a time on a thread of its own (SerialExecutor), never inside the
  // call that resumed them. Thread-safe.
  static DownloadScheduler& shared();

  // Admits `id`, blocking the calling thread while it waits for a slot.
  // Returns once it is admitted. Throws CancellationError when `stop` is
  // requested while the download waits; it then holds no slot.
  void start(DownloadId id, Urgency urgency, std::stop_token stop = {});

  // Admits `id` without blocking. Returns true when it was admitted at once:
  // `onAdmission` is then dropped without being called. Returns false when
  // it was parked: `onAdmission` is then called exactly once, possibly before
  // this call returns. A stop request on `stop` cancels a parked waiter, as
  // cancelWaiter(id) would.
  bool startOrPark(DownloadId id, Urgency urgency, Continuation onAdmission,
                   std::stop_token stop = {});

  // Makes `id` blocking: a waiting download is admitted at once (even over the
  // limit), an active one is counted as blocking, and any other identifier is
  // remembered for 10 s so that its start() is blocking.
  void promote(DownloadId id);

  // Retires `id`, counts `bytes` (negative counts as 0) in the throughput
  // window, tunes the limit and admits waiters. An identifier that is not
  // active still counts its bytes.
  void finish(DownloadId id, std::int64_t bytes);

  // Removes the waiter `id` and resumes it with `cancelled`; does nothing when
  // `id` is not waiting (admitted meanwhile, or never parked).
  void cancelWaiter(DownloadId id);

  // Observation, for diagnostics and tests.
  struct Counts {
    std::size_t active = 0;
    std::size_t blocking = 0;
    std::size_t waiting = 0;
    std::size_t promotedEarly = 0;
    int limit = ConcurrencyTuner::kInitialLimit;
  };
  Counts counts() const;
  bool isActive(DownloadId id) const;
  bool isBlocking(DownloadId id) const;
  bool isWaiting(DownloadId id) const;
  ConcurrencyTuner tuner() const;

  // A promotion is remembered for less than this long.
  static constexpr std::chrono::seconds kPromotionMemory{10};
  // A throughput window is evaluated only when it is at least this long...
  static constexpr std::chrono::seconds kMinimumWindow{1};
  // ...and counted at least this many bytes.
  static constexpr std::int64_t kMinimumWindowBytes = 8 * 1024 * 1024;

 private:
  struct CancelOnStop {
    DownloadScheduler* scheduler;
    DownloadId id;
    void operator()() const { scheduler->cancelWaiter(id); }
  };
  using StopCallback = std::stop_callback<CancelOnStop>;

  struct WaiterKey {
    MonotonicInstant neededAt;
    std::int64_t order;
    friend bool operator<(const WaiterKey& a, const WaiterKey& b) {
      if (a.neededAt != b.neededAt) return a.neededAt < b.neededAt;
      return a.order < b.order;
    }
  };

  struct Waiter {
    DownloadId id;
    Continuation continuation;
    std::unique_ptr<StopCallback> onStop;
  };

  // A waiter taken out of the queue, to be resumed once the lock is released.
  struct Resumption {
    Waiter waiter;
    Admission admission;
  };

  struct LimitChange {
    int from;
    int to;
    double throughput;
  };

  void activate(DownloadId id) REQUIRES(mu_);
  std::optional<Waiter> takeWaiter(DownloadId id) REQUIRES(mu_);
  std::optional<LimitChange> sampleThroughput() REQUIRES(mu_);
  void rememberPromotion(DownloadId id) REQUIRES(mu_);
  void resume(std::vector<Resumption> resumptions);
  void dispatch(Continuation continuation, Admission admission);

  const MonotonicNow now_;
  const Executor executor_;
  const Logger logger_{"download"};

  mutable Mutex mu_;
  ConcurrencyTuner tuner_ GUARDED_BY(mu_);
  std::unordered_set<DownloadId> active_ GUARDED_BY(mu_);
  std::unordered_set<DownloadId> blocking_ GUARDED_BY(mu_);  // subset of active_
  std::unordered_map<DownloadId, MonotonicInstant> promotedEarly_ GUARDED_BY(mu_);
  // Parked read-ahead downloads in admission order, and where each one sits.
  std::map<WaiterKey, Waiter> waiters_ GUARDED_BY(mu_);
  std::unordered_map<DownloadId, WaiterKey> waiterKeys_ GUARDED_BY(mu_);
  std::int64_t nextOrder_ GUARDED_BY(mu_) = 0;
  std::optional<MonotonicInstant> sampleStart_ GUARDED_BY(mu_);
  std::int64_t sampleBytes_ GUARDED_BY(mu_) = 0;
  bool sampleSaturated_ GUARDED_BY(mu_) = true;
};

}  // namespace varnel
