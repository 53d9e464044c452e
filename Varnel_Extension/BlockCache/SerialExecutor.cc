/*
 * Runs posted jobs one at a time, in posting order, on the worker thread the constructor starts;
 * post() queues a job and wakes the thread, and destruction lets it finish queued jobs before
 * joining.
 */
#include "Varnel_Extension/BlockCache/SerialExecutor.h"

#include <utility>

namespace varnel {

SerialExecutor::SerialExecutor() : thread_([this] { run(); }) {}

SerialExecutor::~SerialExecutor() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
  }
  wake_.notifyAll();
  thread_.join();
}

void SerialExecutor::post(std::function<void()> job) {
  {
    MutexLock lock(mu_);
    jobs_.push_back(std::move(job));
  }
  wake_.notifyOne();
}

void SerialExecutor::run() {
  for (;;) {
    std::function<void()> job;
    {
      MutexLock lock(mu_);
      while (jobs_.empty() && !stopping_) wake_.wait(mu_);
      // The queue is empty here only when stopping, so jobs already posted still run before the
      // thread exits.
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // Outside the lock: a job may post another.
    job();
  }
}

}  // namespace varnel
