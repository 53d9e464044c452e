#include "Shared/Support/GroupSync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "Shared/Base/Mutex.h"

namespace varnel {
namespace {

// A sync the test holds inside until it lets it end; it records which
// tickets had been issued when each sync began.
class HeldSync {
 public:
  void run() {
    MutexLock lock(mu_);
    ++started_;
    changed_.notifyAll();
    while (released_ < started_) changed_.wait(mu_);
    if (failNext_) {
      failNext_ = false;
      throw std::runtime_error("the disk failed");
    }
  }
  void waitStarted(int count) {
    MutexLock lock(mu_);
    while (started_ < count) changed_.wait(mu_);
  }
  void release(bool fail = false) {
    MutexLock lock(mu_);
    failNext_ = fail;
    ++released_;
    changed_.notifyAll();
  }
  int started() {
    MutexLock lock(mu_);
    return started_;
  }

 private:
  Mutex mu_;
  CondVar changed_;
  int started_ GUARDED_BY(mu_) = 0;
  int released_ GUARDED_BY(mu_) = 0;
  bool failNext_ GUARDED_BY(mu_) = false;
};

// Writers that come while a sync runs are not covered by it (their writes
// may have missed it): they wait for it, then share one more.
TEST(GroupSync, WritersArrivingDuringASyncShareTheNextOne) {
  HeldSync held;
  GroupSync group([&] { held.run(); });
  std::thread first([&] { group.syncNow(); });
  held.waitStarted(1);

  constexpr int kLate = 7;
  std::vector<std::uint64_t> tickets;
  for (int i = 0; i < kLate; ++i) tickets.push_back(group.ticket());
  std::atomic<int> returned{0};
  std::vector<std::thread> late;
  for (std::uint64_t ticket : tickets) {
    late.emplace_back([&, ticket] {
      group.waitDurable(ticket);
      ++returned;
    });
  }
  held.release();
  first.join();
  held.waitStarted(2);
  // The first sync began before their tickets: none of them is answered yet.
  EXPECT_EQ(returned.load(), 0);
  held.release();
  for (std::thread& t : late) t.join();
  EXPECT_EQ(returned.load(), kLate);
  EXPECT_EQ(group.syncCount(), 2U);
  EXPECT_EQ(held.started(), 2);

  // Already covered: no sync of its own.
  group.waitDurable(tickets.back());
  EXPECT_EQ(group.syncCount(), 2U);
}

TEST(GroupSync, AFailedSyncFailsEveryWriteItWasToCoverAndEveryLaterOne) {
  HeldSync held;
  GroupSync group([&] { held.run(); });
  const std::uint64_t early = group.ticket();
  std::thread ok([&] { group.waitDurable(early); });
  held.waitStarted(1);
  held.release();
  ok.join();

  const std::uint64_t covered = group.ticket();
  std::atomic<bool> failed{false};
  std::thread failing([&] {
    try {
      group.waitDurable(covered);
    } catch (const std::runtime_error&) {
      failed = true;
    }
  });
  held.waitStarted(2);
  held.release(/*fail=*/true);
  failing.join();
  EXPECT_TRUE(failed.load());

  // A later sync that would succeed proves nothing about the lost pages.
  EXPECT_THROW(group.syncNow(), std::runtime_error);
  EXPECT_EQ(held.started(), 2);
  // What an earlier sync covered stays durable.
  EXPECT_NO_THROW(group.waitDurable(early));
}

}  // namespace
}  // namespace varnel
