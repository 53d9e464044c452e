/*
 * Keeps a pool of empty staging files, made ahead by a background jthread, so that take can
 * usually hand one out without creating a file and syncing the folder. take pops from ready_. When
 * the pool falls to half its capacity, take sets refillAsked_ and wakes the worker. The worker
 * creates a batch outside the lock, syncs the folder once and appends the batch. lock_ guards the
 * pool and its flags, while lifecycleLock_ serializes start and stop. Takes see the pool only
 * between start and stop; stop joins the worker and deletes the files never taken.
 */
#include "Varnel_Extension/Volume/StagingFileSupply.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "Shared/Base/Error.h"
#include "Shared/Records/TypedIdentifier.h"
#include "Shared/Support/GroupSync.h"
#include "Varnel_Extension/Volume/StagingFileHandle.h"

namespace varnel {

namespace {

void removeAll(const std::vector<std::filesystem::path>& paths) {
  for (const std::filesystem::path& path : paths) {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing.
    std::filesystem::remove(path, ignored);
  }
}

}  // namespace

StagingFileSupply::StagingFileSupply(std::filesystem::path folder, GroupSync& folderSync,
                                     std::function<bool()> mayRefill, std::size_t capacity)
    : folder_(std::move(folder)),
      folderSync_(folderSync),
      mayRefill_(std::move(mayRefill)),
      capacity_(capacity) {}

StagingFileSupply::~StagingFileSupply() { stop(); }

void StagingFileSupply::start() {
  MutexLock lifecycle(lifecycleLock_);
  // A second start is a no-op.
  if (worker_) return;
  {
    MutexLock lock(lock_);
    started_ = true;
  }
  worker_ = std::make_unique<std::jthread>([this](std::stop_token stop) { work(stop); });
}

void StagingFileSupply::stop() {
  MutexLock lifecycle(lifecycleLock_);
  if (!worker_) return;
  // The worker waits with the stop token, so this request wakes it before join.
  worker_->request_stop();
  worker_->join();
  worker_.reset();
  std::vector<std::filesystem::path> unused;
  {
    MutexLock lock(lock_);
    started_ = false;
    refillAsked_ = false;
    // Files still in the pool are removed after the lock is released. These include a batch the
    // worker appended just before it stopped.
    unused = std::move(ready_);
    ready_.clear();
  }
  removeAll(unused);
}

StagingFileSupply::Taken StagingFileSupply::take() {
  {
    MutexLock lock(lock_);
    if (started_) {
      std::optional<std::filesystem::path> supplied;
      if (!ready_.empty()) {
        supplied = std::move(ready_.back());
        ready_.pop_back();
      }
      // Example with capacity 8: a refill is asked once ready_ drops to 4. The flag keeps later
      // takes from asking again until the worker clears it.
      if (ready_.size() <= capacity_ / 2 && !refillAsked_) {
        refillAsked_ = true;
        changed_.notifyAll();
      }
      if (supplied) return {std::move(*supplied), true};
    }
  }
  // When the supply is not started or the pool is empty, the file is created here without a folder
  // sync and marked false. Pooled files are marked true; their batch was synced.
  Taken made{newName(), false};
  StagingFileHandle::createEmpty(made.path);
  return made;
}

std::size_t StagingFileSupply::available() const {
  MutexLock lock(lock_);
  return ready_.size();
}

std::filesystem::path StagingFileSupply::newName() const {
  return folder_ / (makeUUIDString() + ".whole");
}

void StagingFileSupply::work(const std::stop_token& stop) {
  std::chrono::milliseconds backoff = kFirstBackoff;
  bool failing = false;
  for (;;) {
    std::size_t wanted = 0;
    {
      MutexLock lock(lock_);
      while (!stop.stop_requested() && !refillAsked_) changed_.wait(lock_, stop);
      if (stop.stop_requested()) return;
      // Takes may shrink the pool while the batch is made. The flag stays set while the pool is
      // below capacity, so the loop refills again.
      wanted = capacity_ > ready_.size() ? capacity_ - ready_.size() : 0;
    }
    std::exception_ptr failure;
    bool refused = false;
    std::vector<std::filesystem::path> made;
    try {
      // A refusal makes nothing and clears the flag, so the worker sleeps until the next take
      // asks.
      refused = !mayRefill_();
      if (!refused) made = makeBatch(wanted, stop);
    } catch (...) {
      failure = std::current_exception();
    }
    {
      MutexLock lock(lock_);
      // On a failure refillAsked_ keeps its value, so the loop retries after the pause.
      ready_.insert(ready_.end(), made.begin(), made.end());
      // A refusal waits for the next take to ask again: a Drive that cannot
      // take new files gets none made in advance.
      if (!failure) refillAsked_ = !refused && ready_.size() < capacity_;
    }
    if (stop.stop_requested()) return;
    if (!failure && !refused) {
      if (failing) logger_.info("staging_supply_recovered");
      failing = false;
      backoff = kFirstBackoff;
      continue;
    }
    // A failure is logged once for each failing run. The first success after it is logged at 879.
    if (failure && !failing) {
      logger_.error("staging_supply_failed", {LogField::pub("error", describe(failure))});
      failing = true;
    }
    pause(backoff, stop);
    // The pause doubles from kFirstBackoff up to kLastBackoff, and a success resets it.
    backoff = std::min(backoff * 2, kLastBackoff);
  }
}

std::vector<std::filesystem::path> StagingFileSupply::makeBatch(std::size_t count,
                                                                const std::stop_token& stop) {
  std::vector<std::filesystem::path> made;
  try {
    // Stop is checked before each file, so stop interrupts a large batch.
    while (made.size() < count && !stop.stop_requested()) {
      std::filesystem::path path = newName();
      StagingFileHandle::createEmpty(path);
      made.push_back(std::move(path));
    }
    // One sync of the folder for the batch, before any of it is handed out.
    if (!made.empty()) folderSync_.syncNow();
  } catch (...) {
    // A failed create or sync removes this batch's files, so no file of a failed batch enters the
    // pool.
    removeAll(made);
    throw;
  }
  return made;
}

void StagingFileSupply::pause(std::chrono::milliseconds delay, const std::stop_token& stop) {
  const auto until = std::chrono::steady_clock::now() + delay;
  MutexLock lock(lock_);
  // A take's notification wakes the wait, but the loop sleeps on until the deadline or stop, so
  // takes do not shorten the backoff.
  while (!stop.stop_requested() && std::chrono::steady_clock::now() < until) {
    changed_.waitUntil(lock_, until, stop);
  }
}

}  // namespace varnel
