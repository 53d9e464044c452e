#include "Shared/Support/GroupSync.h"

#include <utility>

namespace varnel {

GroupSync::GroupSync(Sync sync) : sync_(std::move(sync)) {}

std::uint64_t GroupSync::ticket() {
  MutexLock lock(mutex_);
  return ++issued_;
}

void GroupSync::waitDurable(std::uint64_t ticket) {
  MutexLock lock(mutex_);
  while (durable_ < ticket) {
    if (failure_) std::rethrow_exception(failure_);
    if (running_) {
      ended_.wait(mutex_);
      continue;
    }
    // Every ticket issued so far stands for a write already done, so the
    // sync that starts now covers them all.
    const std::uint64_t covered = issued_;
    running_ = true;
    mutex_.unlock();
    std::exception_ptr failed;
    try {
      sync_();
    } catch (...) {
      failed = std::current_exception();
    }
    mutex_.lock();
    running_ = false;
    ++syncs_;
    if (failed) {
      failure_ = failed;
    } else if (covered > durable_) {
      durable_ = covered;
    }
    ended_.notifyAll();
  }
}

std::uint64_t GroupSync::syncCount() const {
  MutexLock lock(mutex_);
  return syncs_;
}

}  // namespace varnel
