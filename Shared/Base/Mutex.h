#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>

#include "Shared/Base/ThreadAnnotations.h"

namespace varnel {

// A std::mutex that the thread-safety analysis can see.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

  std::mutex& native() { return mu_; }

 private:
  std::mutex mu_;
};

// Statements of one store may nest (a transaction calls helpers that lock
// again), so the store's lock is recursive.
class CAPABILITY("mutex") RecursiveMutex {
 public:
  RecursiveMutex() = default;
  RecursiveMutex(const RecursiveMutex&) = delete;
  RecursiveMutex& operator=(const RecursiveMutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }

 private:
  std::recursive_mutex mu_;
};

template <typename M>
class SCOPED_CAPABILITY BasicLock {
 public:
  explicit BasicLock(M& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~BasicLock() RELEASE() { mu_.unlock(); }
  BasicLock(const BasicLock&) = delete;
  BasicLock& operator=(const BasicLock&) = delete;

 private:
  M& mu_;
};

using MutexLock = BasicLock<Mutex>;
using RecursiveMutexLock = BasicLock<RecursiveMutex>;

// Condition variable bound to a Mutex. Waits take a steady-clock deadline and
// an optional stop token, so idle sleeps can be cut short by tests and by
// cancellation alike.
class CondVar {
 public:
  // REQUIRES: mu is held. Returns when notified (possibly spuriously), at the
  // deadline, or when stop is requested.
  void waitUntil(Mutex& mu, std::chrono::steady_clock::time_point deadline,
                 std::stop_token stop = {}) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.native(), std::adopt_lock);
    if (stop.stop_possible()) {
      // The stop-token wait loops until its predicate holds, so a notification
      // must change what the predicate reads or it would be swallowed.
      const std::uint64_t seen = generation_.load();
      cv_.wait_until(lock, stop, deadline, [&] { return generation_.load() != seen; });
    } else {
      cv_.wait_until(lock, deadline);
    }
    lock.release();
  }

  void wait(Mutex& mu, std::stop_token stop = {}) REQUIRES(mu) {
    waitUntil(mu, std::chrono::steady_clock::time_point::max(), stop);
  }

  void notifyOne() {
    generation_.fetch_add(1);
    cv_.notify_one();
  }
  void notifyAll() {
    generation_.fetch_add(1);
    cv_.notify_all();
  }

 private:
  std::condition_variable_any cv_;
  std::atomic<std::uint64_t> generation_{0};
};

}  // namespace varnel
