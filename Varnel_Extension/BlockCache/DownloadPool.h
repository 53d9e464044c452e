#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "Shared/Base/Mutex.h"
#include "Shared/Base/ThreadAnnotations.h"

namespace varnel {

// The threads that run admitted block downloads. A download waiting for
// admission holds no thread here: it is a continuation parked in the
// DownloadScheduler, which posts the download's work once it is admitted, so
// thousands of parked read-ahead or upload reads cost memory, not threads.
//
// At most `maxThreads` threads run; they are started when work arrives and
// none is idle, and leave after `idleTimeout` without work. Urgent jobs
// (downloads a reader waits on) run before queued ordinary ones.
//
// Thread-safe. Destruction runs the jobs already posted, then joins every
// thread; posting during or after destruction is not allowed.
class DownloadPool {
 public:
  static constexpr std::size_t kDefaultMaxThreads = 64;

  explicit DownloadPool(std::size_t maxThreads = kDefaultMaxThreads,
                        std::chrono::milliseconds idleTimeout = std::chrono::seconds(30));
  ~DownloadPool();
  DownloadPool(const DownloadPool&) = delete;
  DownloadPool& operator=(const DownloadPool&) = delete;

  // The pool of the process, made on first use and never destroyed: download
  // jobs may still run while static destructors do.
  static DownloadPool& shared();

  // Jobs must not throw.
  void post(std::function<void()> job, bool urgent = false);

  // Observation, for tests.
  std::size_t threadCount() const;

 private:
  void work();

  const std::size_t maxThreads_;
  const std::chrono::milliseconds idleTimeout_;

  mutable Mutex mu_;
  CondVar wake_;
  CondVar allGone_;
  std::deque<std::function<void()>> urgent_ GUARDED_BY(mu_);
  std::deque<std::function<void()>> ordinary_ GUARDED_BY(mu_);
  std::size_t threads_ GUARDED_BY(mu_) = 0;
  std::size_t idle_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
};

}  // namespace varnel
