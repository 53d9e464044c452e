#pragma once

#include <exception>
#include <stop_token>
#include <utility>

#include "Shared/Base/Mutex.h"
#include "Shared/Base/ThreadAnnotations.h"

namespace varnel {

// The one-time result of work that several threads wait on: a value or an
// error, set once. Thread-safe.
template <typename T>
class Completion {
 public:
  void complete(T value, std::exception_ptr error) {
    {
      MutexLock lock(mu_);
      value_ = std::move(value);
      error_ = std::move(error);
      finished_ = true;
    }
    done_.notifyAll();
  }

  // Returns true once completed, false when `stop` is requested first.
  bool wait(std::stop_token stop = {}) {
    MutexLock lock(mu_);
    while (!finished_) {
      if (stop.stop_requested()) return false;
      done_.wait(mu_, stop);
    }
    return true;
  }

  // Meaningful once wait() has returned true.
  T value() const {
    MutexLock lock(mu_);
    return value_;
  }
  std::exception_ptr error() const {
    MutexLock lock(mu_);
    return error_;
  }

 private:
  mutable Mutex mu_;
  CondVar done_;
  bool finished_ GUARDED_BY(mu_) = false;
  T value_ GUARDED_BY(mu_){};
  std::exception_ptr error_ GUARDED_BY(mu_);
};

}  // namespace varnel
