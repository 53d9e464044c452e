#pragma once

#include <deque>
#include <functional>
#include <thread>

#include "Shared/Base/Mutex.h"
#include "Shared/Base/ThreadAnnotations.h"

namespace varnel {

// Runs posted jobs one at a time, in posting order, on one thread of its own.
// The process-wide DownloadScheduler resumes its waiters here, so a
// continuation never runs inside the call (finish, promote, a stop request)
// that admitted or cancelled it, and may take locks that the caller holds.
// Jobs should be short: they hand real work to a pool.
//
// Thread-safe. Destruction runs the jobs already posted, then joins the
// thread; posting during or after destruction is not allowed.
class SerialExecutor {
 public:
  SerialExecutor();
  ~SerialExecutor();
  SerialExecutor(const SerialExecutor&) = delete;
  SerialExecutor& operator=(const SerialExecutor&) = delete;

  void post(std::function<void()> job);

 private:
  void run();

  Mutex mu_;
  CondVar wake_;
  std::deque<std::function<void()>> jobs_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread thread_;  // last: starts once the queue exists
};

}  // namespace varnel
