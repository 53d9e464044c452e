#include "Shared/Support/TaskThreads.h"

#include <deque>
#include <thread>

#include "Shared/Base/Mutex.h"
#include "Shared/Base/ThreadAnnotations.h"

namespace varnel {

struct TaskThreads::State {
  explicit State(std::chrono::milliseconds timeout) : idleTimeout(timeout) {}

  const std::chrono::milliseconds idleTimeout;
  Mutex mu;
  CondVar wake;
  std::deque<std::function<void()>> tasks GUARDED_BY(mu);
  std::size_t threads GUARDED_BY(mu) = 0;
  // Threads waiting for a task: each queued task needs one of them, or a
  // new thread.
  std::size_t waiting GUARDED_BY(mu) = 0;
  bool closed GUARDED_BY(mu) = false;
};

TaskThreads::TaskThreads(std::chrono::milliseconds idleTimeout)
    : state_(std::make_shared<State>(idleTimeout)) {}

TaskThreads::~TaskThreads() {
  MutexLock lock(state_->mu);
  state_->closed = true;
  state_->wake.notifyAll();
}

void TaskThreads::run(std::function<void()> task) {
  MutexLock lock(state_->mu);
  state_->tasks.push_back(std::move(task));
  if (state_->waiting >= state_->tasks.size()) {
    state_->wake.notifyOne();
    return;
  }
  // Started under the lock, so that a failure takes back this very task;
  // the new thread waits for the lock before it looks for work.
  try {
    std::thread(work, state_).detach();
  } catch (...) {
    state_->tasks.pop_back();
    throw;
  }
  ++state_->threads;
}

std::size_t TaskThreads::threadCount() const {
  MutexLock lock(state_->mu);
  return state_->threads;
}

void TaskThreads::work(const std::shared_ptr<State>& state) {
  for (;;) {
    std::function<void()> task;
    {
      MutexLock lock(state->mu);
      while (state->tasks.empty() && !state->closed) {
        const auto deadline = std::chrono::steady_clock::now() + state->idleTimeout;
        ++state->waiting;
        state->wake.waitUntil(state->mu, deadline);
        --state->waiting;
        if (state->tasks.empty() && std::chrono::steady_clock::now() >= deadline) break;
      }
      if (state->tasks.empty()) {
        --state->threads;
        return;
      }
      task = std::move(state->tasks.front());
      state->tasks.pop_front();
    }
    task();
  }
}

}  // namespace varnel
