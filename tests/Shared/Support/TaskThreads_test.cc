#include "Shared/Support/TaskThreads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "Shared/Base/Mutex.h"

namespace varnel {
namespace {

bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A gate tasks wait at until the test opens it.
class Gate {
 public:
  void wait() {
    MutexLock lock(mu_);
    ++waiting_;
    while (!open_) cv_.wait(mu_);
  }
  void open() {
    MutexLock lock(mu_);
    open_ = true;
    cv_.notifyAll();
  }
  int waiting() {
    MutexLock lock(mu_);
    return waiting_;
  }

 private:
  Mutex mu_;
  CondVar cv_;
  bool open_ GUARDED_BY(mu_) = false;
  int waiting_ GUARDED_BY(mu_) = 0;
};

// Every task starts at once, however many others block: a read waiting on
// the network never holds back one served from disk.
TEST(TaskThreads, BlockedTasksNeverHoldBackOthers) {
  Gate gate;
  std::atomic<int> passed{0};
  TaskThreads threads;
  constexpr int kBlocked = 40;
  for (int i = 0; i < kBlocked; ++i) {
    threads.run([&] {
      gate.wait();
      ++passed;
    });
  }
  std::atomic<bool> ranPastThem{false};
  threads.run([&] { ranPastThem = true; });
  EXPECT_TRUE(eventually([&] { return ranPastThem.load() && gate.waiting() == kBlocked; }));
  gate.open();
  // The gate and counters outlive every task that uses them.
  ASSERT_TRUE(eventually([&] { return passed == kBlocked; }));
  EXPECT_LE(threads.threadCount(), static_cast<std::size_t>(kBlocked + 1));
}

TEST(TaskThreads, FinishedThreadsAreReusedAndLeaveWhenIdle) {
  // Idle long enough that a starved test thread still finds the last one.
  TaskThreads threads(std::chrono::seconds(1));
  std::mutex mu;
  std::set<std::thread::id> seen;
  std::atomic<int> done{0};
  for (int i = 0; i < 50; ++i) {
    threads.run([&] {
      {
        std::lock_guard lock(mu);
        seen.insert(std::this_thread::get_id());
      }
      ++done;
    });
    // One at a time: the thread of the last one is idle again.
    ASSERT_TRUE(eventually([&] { return done == i + 1; }));
  }
  EXPECT_LT(seen.size(), 50u);
  EXPECT_TRUE(eventually([&] { return threads.threadCount() == 0; }));
}

// The owner of the pool may be dropped from inside one of its own tasks,
// and tasks still queued when the pool goes run to the end.
TEST(TaskThreads, ThePoolMayGoWhileItsTasksRun) {
  Gate gate;
  std::atomic<int> finished{0};
  auto threads = std::make_shared<TaskThreads>();
  for (int i = 0; i < 4; ++i) {
    threads->run([&, keep = threads]() mutable {
      gate.wait();
      keep.reset();
      ++finished;
    });
  }
  threads.reset();
  gate.open();
  EXPECT_TRUE(eventually([&] { return finished == 4; }));
}

}  // namespace
}  // namespace varnel
