/*
 * Jobs wait in two queues under one lock. post() starts a detached thread only when queued jobs
 * outnumber idle threads and the cap allows it; otherwise it wakes one idle thread. Each thread
 * takes urgent jobs first and runs them with the lock released. A thread exits when its queues are
 * still empty after idleTimeout or after stop.
 */
#include "Varnel_Extension/BlockCache/DownloadPool.h"

#include <utility>

namespace varnel {

DownloadPool::DownloadPool(std::size_t maxThreads, std::chrono::milliseconds idleTimeout)
    : maxThreads_(maxThreads == 0 ? 1 : maxThreads), idleTimeout_(idleTimeout) {}

DownloadPool::~DownloadPool() {
  MutexLock lock(mu_);
  stopping_ = true;
  wake_.notifyAll();
  while (threads_ > 0) allGone_.wait(mu_);
}

DownloadPool& DownloadPool::shared() {
  static DownloadPool* pool = new DownloadPool();
  return *pool;
}

void DownloadPool::post(std::function<void()> job, bool urgent) {
  bool spawn = false;
  {
    MutexLock lock(mu_);
    (urgent ? urgent_ : ordinary_).push_back(std::move(job));
    const std::size_t queued = urgent_.size() + ordinary_.size();
    // With two jobs queued and one idle thread, 2 > 1, so a second thread starts if the cap allows
    // it.
    if (queued > idle_ && threads_ < maxThreads_) {
      ++threads_;
      spawn = true;
    }
  }
  if (spawn) {
    // Detached: the thread accounts for itself under the lock, and the
    // destructor waits for that count to reach zero.
    std::thread([this] { work(); }).detach();
  } else {
    wake_.notifyOne();
  }
}

std::size_t DownloadPool::threadCount() const {
  MutexLock lock(mu_);
  return threads_;
}

void DownloadPool::work() {
  MutexLock lock(mu_);
  for (;;) {
    if (urgent_.empty() && ordinary_.empty()) {
      if (stopping_) break;
      ++idle_;
      const auto deadline = std::chrono::steady_clock::now() + idleTimeout_;
      while (urgent_.empty() && ordinary_.empty() && !stopping_ &&
             std::chrono::steady_clock::now() < deadline) {
        wake_.waitUntil(mu_, deadline);
      }
      --idle_;
      // A thread woken by stop still drains any queued jobs first; it leaves only once both queues
      // are empty.
      if (urgent_.empty() && ordinary_.empty()) break;
    }
    auto& queue = urgent_.empty() ? ordinary_ : urgent_;
    std::function<void()> job = std::move(queue.front());
    queue.pop_front();
    mu_.unlock();
    job();
    job = nullptr;  // captured state released outside the lock
    mu_.lock();
  }
  --threads_;
  if (threads_ == 0) allGone_.notifyAll();
}

}  // namespace varnel
