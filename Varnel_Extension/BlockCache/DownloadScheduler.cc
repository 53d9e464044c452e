#include "Varnel_Extension/BlockCache/DownloadScheduler.h"

#include <future>
#include <stdexcept>
#include <utility>

#include "Shared/Support/CancellationError.h"
#include "Shared/Support/SyncPoint.h"
#include "Varnel_Extension/BlockCache/SerialExecutor.h"

namespace varnel {

DownloadScheduler::DownloadScheduler() : DownloadScheduler(monotonicNow) {}

DownloadScheduler::DownloadScheduler(MonotonicNow now, Executor executor)
    : now_(std::move(now)), executor_(std::move(executor)) {}

DownloadScheduler::~DownloadScheduler() {
  std::vector<Resumption> left;
  {
    MutexLock lock(mu_);
    for (auto& [key, waiter] : waiters_) {
      left.push_back(Resumption{std::move(waiter), Admission::cancelled});
    }
    waiters_.clear();
    waiterKeys_.clear();
  }
  // Inline: an executor might already be gone, and nothing may call in now.
  for (Resumption& r : left) {
    r.waiter.onStop.reset();
    r.waiter.continuation(r.admission);
  }
}

DownloadScheduler& DownloadScheduler::shared() {
  // Never destroyed: volumes and their download tasks may still call in while
  // static destructors run at exit. Waiters resume on an executor of their
  // own, as a resumed task would continue after the resumer's turn: a cache
  // that promotes or cancels while holding its lock gets the continuation
  // later, never inside that call.
  static DownloadScheduler* scheduler = [] {
    auto* resumer = new SerialExecutor();
    return new DownloadScheduler(
        monotonicNow, [resumer](std::function<void()> job) { resumer->post(std::move(job)); });
  }();
  return *scheduler;
}

void DownloadScheduler::start(DownloadId id, Urgency urgency, std::stop_token stop) {
  auto admission = std::make_shared<std::promise<Admission>>();
  std::future<Admission> admitted = admission->get_future();
  if (startOrPark(
          id, urgency, [admission](Admission a) { admission->set_value(a); }, std::move(stop))) {
    return;
  }
  if (admitted.get() == Admission::cancelled) throw CancellationError();
}

bool DownloadScheduler::startOrPark(DownloadId id, Urgency urgency, Continuation onAdmission,
                                    std::stop_token stop) {
  if (id.isNull()) throw std::invalid_argument("download identifier is null");
  WaiterKey key;
  {
    MutexLock lock(mu_);
    if (active_.contains(id) || waiterKeys_.contains(id)) {
      throw std::logic_error("download identifier already in use: " + id.toString());
    }
    // A promotion that arrived before the download counts whatever its age;
    // age only matters when entries are pruned.
    const bool promotedBefore = promotedEarly_.erase(id) > 0;
    if (urgency.isBlocking() || promotedBefore) {
      blocking_.insert(id);
      activate(id);
      return true;
    }
    if (blocking_.empty() && active_.size() < static_cast<std::size_t>(tuner_.limit)) {
      activate(id);
      return true;
    }
    key = WaiterKey{urgency.neededAt(), nextOrder_++};
    waiters_.emplace(key, Waiter{id, std::move(onAdmission), nullptr});
    waiterKeys_.emplace(id, key);
  }

  TEST_SYNC_POINT("DownloadScheduler::Parked");
  if (!stop.stop_possible()) return false;
  // Registered outside the lock: when stop was already requested the callback
  // runs right here and takes the lock itself.
  auto onStop = std::make_unique<StopCallback>(stop, CancelOnStop{this, id});
  {
    MutexLock lock(mu_);
    auto found = waiterKeys_.find(id);
    if (found != waiterKeys_.end() && found->second.order == key.order) {
      waiters_.at(key).onStop = std::move(onStop);
      return false;
    }
  }
  // Admitted or cancelled meanwhile. Destroyed outside the lock because the
  // destructor waits for a callback running on another thread, and that
  // callback takes the lock.
  onStop.reset();
  return false;
}

void DownloadScheduler::promote(DownloadId id) {
  std::vector<Resumption> resumptions;
  {
    MutexLock lock(mu_);
    if (std::optional<Waiter> waiter = takeWaiter(id)) {
      blocking_.insert(id);
      activate(id);
      resumptions.push_back(Resumption{std::move(*waiter), Admission::admitted});
    } else if (active_.contains(id)) {
      blocking_.insert(id);
    } else {
      rememberPromotion(id);
    }
  }
  resume(std::move(resumptions));
}

void DownloadScheduler::finish(DownloadId id, std::int64_t bytes) {
  std::vector<Resumption> resumptions;
  std::optional<LimitChange> change;
  {
    MutexLock lock(mu_);
    active_.erase(id);
    blocking_.erase(id);
    if (waiters_.empty()) sampleSaturated_ = false;
    if (bytes > 0) sampleBytes_ += bytes;
    change = sampleThroughput();

    while (blocking_.empty() && active_.size() < static_cast<std::size_t>(tuner_.limit) &&
           !waiters_.empty()) {
      auto first = waiters_.begin();
      Waiter waiter = std::move(first->second);
      waiters_.erase(first);
      waiterKeys_.erase(waiter.id);
      activate(waiter.id);
      resumptions.push_back(Resumption{std::move(waiter), Admission::admitted});
    }
  }
  if (change) {
    logger_.info("download_concurrency_changed",
                 {LogField::num("from", change->from), LogField::num("to", change->to),
                  LogField::num("throughput_mib_s",
                                static_cast<std::int64_t>(change->throughput / 1048576.0))});
  }
  resume(std::move(resumptions));
}

void DownloadScheduler::cancelWaiter(DownloadId id) {
  std::vector<Resumption> resumptions;
  {
    MutexLock lock(mu_);
    if (std::optional<Waiter> waiter = takeWaiter(id)) {
      resumptions.push_back(Resumption{std::move(*waiter), Admission::cancelled});
    }
  }
  resume(std::move(resumptions));
}

DownloadScheduler::Counts DownloadScheduler::counts() const {
  MutexLock lock(mu_);
  return Counts{active_.size(), blocking_.size(), waiters_.size(), promotedEarly_.size(),
                tuner_.limit};
}

bool DownloadScheduler::isActive(DownloadId id) const {
  MutexLock lock(mu_);
  return active_.contains(id);
}

bool DownloadScheduler::isBlocking(DownloadId id) const {
  MutexLock lock(mu_);
  return blocking_.contains(id);
}

bool DownloadScheduler::isWaiting(DownloadId id) const {
  MutexLock lock(mu_);
  return waiterKeys_.contains(id);
}

ConcurrencyTuner DownloadScheduler::tuner() const {
  MutexLock lock(mu_);
  return tuner_;
}

void DownloadScheduler::activate(DownloadId id) {
  if (active_.empty() && !sampleStart_) {
    sampleStart_ = now_();
    sampleBytes_ = 0;
    sampleSaturated_ = true;
  }
  active_.insert(id);
}

std::optional<DownloadScheduler::Waiter> DownloadScheduler::takeWaiter(DownloadId id) {
  auto found = waiterKeys_.find(id);
  if (found == waiterKeys_.end()) return std::nullopt;
  auto node = waiters_.extract(found->second);
  waiterKeys_.erase(found);
  return std::move(node.mapped());
}

std::optional<DownloadScheduler::LimitChange> DownloadScheduler::sampleThroughput() {
  if (!sampleStart_) return std::nullopt;
  const MonotonicInstant now = now_();
  const auto duration = now - *sampleStart_;
  if (duration < kMinimumWindow || sampleBytes_ < kMinimumWindowBytes) {
    // Too short or too small to judge. Once nothing runs any more the window
    // is dropped; the next activation opens a fresh one.
    if (active_.empty()) sampleStart_.reset();
    return std::nullopt;
  }

  const double throughput =
      static_cast<double>(sampleBytes_) / std::chrono::duration<double>(duration).count();
  const int before = tuner_.limit;
  tuner_.record(throughput, sampleSaturated_);

  if (active_.empty()) {
    sampleStart_.reset();
  } else {
    sampleStart_ = now;
  }
  sampleBytes_ = 0;
  sampleSaturated_ = true;

  if (tuner_.limit == before) return std::nullopt;
  return LimitChange{before, tuner_.limit, throughput};
}

void DownloadScheduler::rememberPromotion(DownloadId id) {
  // Pruned only here, so the map holds little more than the last 10 s of
  // promotions whose downloads never arrived.
  const MonotonicInstant now = now_();
  std::erase_if(promotedEarly_,
                [&](const auto& entry) { return now - entry.second >= kPromotionMemory; });
  promotedEarly_[id] = now;
}

void DownloadScheduler::resume(std::vector<Resumption> resumptions) {
  for (Resumption& r : resumptions) {
    TEST_SYNC_POINT("DownloadScheduler::Resume");
    // Waits for a stop callback running on another thread; that callback
    // finds the waiter gone and returns.
    r.waiter.onStop.reset();
    dispatch(std::move(r.waiter.continuation), r.admission);
  }
}

void DownloadScheduler::dispatch(Continuation continuation, Admission admission) {
  // noexcept: a continuation that throws would otherwise strand the waiters
  // resumed after it.
  auto run = [continuation = std::move(continuation), admission]() noexcept {
    continuation(admission);
  };
  if (executor_) {
    executor_(std::move(run));
  } else {
    run();
  }
}

}  // namespace varnel
