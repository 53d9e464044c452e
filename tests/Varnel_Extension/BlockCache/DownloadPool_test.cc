/*
 * Checks the download thread pool. With one thread, an urgent job posted last runs before ordinary
 * jobs already queued, and destroying the pool still runs every posted job. Threads start only as
 * work arrives, up to the cap, and leave after an idle time.
 */
#include "Varnel_Extension/BlockCache/DownloadPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <vector>

#include "Shared/Base/Mutex.h"

namespace varnel {
namespace {

TEST(DownloadPoolTest, UrgentJobsRunBeforeQueuedOrdinaryOnes) {
  std::vector<std::string> order;
  Mutex mu;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  {
    DownloadPool pool(1);
    // The first job occupies the only thread until release, so the next three posts queue instead
    // of starting.
    std::promise<void> busy;
    pool.post([&busy, released] {
      busy.set_value();
      released.wait();
    });
    busy.get_future().wait();
    auto note = [&](const char* name) {
      return [&, name] {
        MutexLock lock(mu);
        order.emplace_back(name);
      };
    };
    pool.post(note("background 1"));
    pool.post(note("background 2"));
    pool.post(note("viewer"), /*urgent=*/true);
    EXPECT_EQ(pool.threadCount(), 1u);
    release.set_value();
    // Destruction runs every posted job first.
  }
  EXPECT_EQ(order, (std::vector<std::string>{"viewer", "background 1", "background 2"}));
}

TEST(DownloadPoolTest, ThreadsStartWithWorkUpToTheCapAndLeaveWhenIdle) {
  // The cap is three threads with an idle time of 20 ms, and no thread exists before the first
  // post.
  DownloadPool pool(3, std::chrono::milliseconds(20));
  EXPECT_EQ(pool.threadCount(), 0u);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> running{0};
  for (int i = 0; i < 5; ++i) {
    pool.post([&running, released] {
      ++running;
      released.wait();
    });
  }
  while (running.load() < 3) std::this_thread::yield();
  EXPECT_EQ(pool.threadCount(), 3u);
  release.set_value();
  while (pool.threadCount() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(running.load(), 5);
}

}  // namespace
}  // namespace varnel
