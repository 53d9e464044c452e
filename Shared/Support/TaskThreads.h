#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace varnel {

// Runs each task on a thread of its own at once, reusing threads that
// finished earlier tasks: a task may block for as long as it likes (a read
// waiting on the network) without holding back any other, and a stream of
// short tasks (reads served from disk) costs no thread start each.
//
// Threads are detached and leave after `idleTimeout` without work, or once
// the pool is gone and they are done; nothing ever joins them, so the last
// owner of an object may drop it from inside one of its tasks, even when
// that object owns the pool.
//
// Thread-safe. Tasks must not throw.
class TaskThreads {
 public:
  explicit TaskThreads(std::chrono::milliseconds idleTimeout = std::chrono::seconds(10));
  ~TaskThreads();
  TaskThreads(const TaskThreads&) = delete;
  TaskThreads& operator=(const TaskThreads&) = delete;

  void run(std::function<void()> task);

  // Threads alive now, running or idle (for tests).
  std::size_t threadCount() const;

 private:
  struct State;
  static void work(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
};

}  // namespace varnel
