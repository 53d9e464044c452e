#include "Varnel_Extension/BlockCache/SerialExecutor.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

#include "Shared/Base/Mutex.h"
#include "Varnel_Extension/BlockCache/DownloadScheduler.h"

namespace varnel {
namespace {

TEST(SerialExecutorTest, RunsJobsInPostingOrderOnItsOwnThread) {
  std::vector<int> order;
  std::thread::id ranOn;
  {
    SerialExecutor executor;
    for (int i = 0; i < 100; ++i) {
      executor.post([&, i] {
        order.push_back(i);
        ranOn = std::this_thread::get_id();
        // A job may post another; it runs after the ones already queued.
        if (i == 99) executor.post([&] { order.push_back(100); });
      });
    }
  }  // destruction runs what was posted
  ASSERT_EQ(order.size(), 101u);
  for (int i = 0; i < 101; ++i) EXPECT_EQ(order[i], i);
  EXPECT_NE(ranOn, std::this_thread::get_id());
}

// The shared scheduler resumes waiters off the resumer's call stack, so a
// caller may promote or finish while holding a lock the continuation takes.
TEST(SerialExecutorTest, SharedSchedulerNeverResumesInsideTheCall) {
  DownloadScheduler& scheduler = DownloadScheduler::shared();
  Mutex cacheLock;
  std::promise<void> resumed;
  DownloadId reader = DownloadId::make();
  DownloadId readAhead = DownloadId::make();
  ASSERT_TRUE(scheduler.startOrPark(reader, DownloadScheduler::Urgency::blocking(), {}));
  ASSERT_FALSE(scheduler.startOrPark(readAhead,
                                     DownloadScheduler::Urgency::readAhead(MonotonicClock::now()),
                                     [&](DownloadScheduler::Admission a) {
                                       EXPECT_EQ(a, DownloadScheduler::Admission::admitted);
                                       { MutexLock lock(cacheLock); }
                                       resumed.set_value();
                                     }));
  {
    MutexLock lock(cacheLock);
    scheduler.promote(readAhead);
  }
  resumed.get_future().wait();
  scheduler.finish(readAhead, 0);
  scheduler.finish(reader, 0);
  EXPECT_EQ(scheduler.counts().active, 0u);
}

}  // namespace
}  // namespace varnel
