#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <random>
#include <stop_token>
#include <thread>
#include <vector>

#include "Shared/Support/CancellationError.h"
#include "Varnel_Extension/BlockCache/DownloadScheduler.h"
#include "tests/Shared/Base/TestSeed.h"

namespace varnel {
namespace {

using Admission = DownloadScheduler::Admission;
using Urgency = DownloadScheduler::Urgency;

// One download as its owner thread sees it.
struct Tracked {
  enum State : int { waiting, admitted, cancelled };
  DownloadId id = DownloadId::make();
  std::stop_source stop;
  std::atomic<int> state{waiting};
  std::atomic<int> resumptions{0};
  bool held = false;  // owner thread only: in its list of downloads to retire
};

// Every thread admits, promotes, cancels and retires its own downloads and
// promotes and cancels other threads' downloads too, while the limit moves.
// At the end every download was resumed at most once, every admitted one was
// retired, and nothing is left active, blocking or waiting.
TEST(DownloadSchedulerStressTest, ConcurrentAdmitPromoteCancelFinishKeepsTheInvariants) {
  DownloadScheduler scheduler;
  constexpr int kThreads = 8;
  constexpr int kDownloadsPerThread = 1500;

  std::vector<std::vector<std::shared_ptr<Tracked>>> perThread(kThreads);
  for (auto& list : perThread) {
    for (int i = 0; i < kDownloadsPerThread; ++i) list.push_back(std::make_shared<Tracked>());
  }
  std::atomic<int> blockingStartsCancelled{0};
  const auto base = MonotonicClock::now();
  const unsigned seed = testing::testSeed(1);

  auto worker = [&](int t) {
    std::mt19937 random(static_cast<unsigned>(t) * 7919u + seed);
    std::vector<std::shared_ptr<Tracked>>& mine = perThread[t];
    std::vector<std::shared_ptr<Tracked>> admitted;
    auto hold = [&](const std::shared_ptr<Tracked>& d) {
      if (d->held) return;
      d->held = true;
      admitted.push_back(d);
    };

    auto retireSome = [&] {
      while (admitted.size() > 4) {
        scheduler.finish(admitted.back()->id, static_cast<std::int64_t>(random() % (1 << 20)));
        admitted.pop_back();
      }
    };

    for (int i = 0; i < kDownloadsPerThread; ++i) {
      std::shared_ptr<Tracked> d = mine[i];
      const unsigned roll = random() % 100;
      const auto neededAt = base + std::chrono::milliseconds(random() % 5000);
      if (roll < 5) {
        // A worker-thread caller that blocks, cancelled by a neighbour.
        std::stop_source stop;
        std::jthread canceller([&] {
          std::this_thread::yield();
          stop.request_stop();
        });
        try {
          scheduler.start(d->id, Urgency::readAhead(neededAt), stop.get_token());
          d->state = Tracked::admitted;
          hold(d);
        } catch (const CancellationError&) {
          d->state = Tracked::cancelled;
          ++blockingStartsCancelled;
        }
        d->resumptions = 1;
        continue;
      }
      const Urgency urgency = roll < 15 ? Urgency::blocking() : Urgency::readAhead(neededAt);
      if (roll % 7 == 0) scheduler.promote(d->id);  // before its start
      auto onAdmission = [d](Admission a) {
        ++d->resumptions;
        d->state = a == Admission::admitted ? Tracked::admitted : Tracked::cancelled;
      };
      if (scheduler.startOrPark(d->id, urgency, onAdmission, d->stop.get_token())) {
        d->state = Tracked::admitted;
        d->resumptions = 1;
        hold(d);
      }
      // Reach into a neighbour's downloads: promote one, cancel another.
      const auto& theirs = perThread[(t + 1 + random() % (kThreads - 1)) % kThreads];
      const std::shared_ptr<Tracked>& other = theirs[random() % theirs.size()];
      if (roll % 3 == 0) scheduler.promote(other->id);
      if (roll % 5 == 0) other->stop.request_stop();
      if (roll % 11 == 0) scheduler.cancelWaiter(mine[random() % (i + 1)]->id);

      // Pick up waiters that others admitted meanwhile.
      for (int j = std::max(0, i - 64); j <= i; ++j) {
        if (mine[j]->state == Tracked::admitted) hold(mine[j]);
      }
      retireSome();
    }

    // Wind down: cancel whatever still waits, then retire everything held.
    for (const std::shared_ptr<Tracked>& d : mine) scheduler.cancelWaiter(d->id);
    for (const std::shared_ptr<Tracked>& d : mine) {
      while (d->state == Tracked::waiting) std::this_thread::yield();
      if (d->state == Tracked::admitted) hold(d);
    }
    for (const std::shared_ptr<Tracked>& d : admitted) scheduler.finish(d->id, 0);
  };

  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(worker, t);
  }

  const DownloadScheduler::Counts counts = scheduler.counts();
  EXPECT_EQ(counts.active, 0u);
  EXPECT_EQ(counts.blocking, 0u);
  EXPECT_EQ(counts.waiting, 0u);
  EXPECT_GE(counts.limit, 16);
  EXPECT_LE(counts.limit, 32);
  for (const auto& list : perThread) {
    for (const std::shared_ptr<Tracked>& d : list) {
      ASSERT_EQ(d->resumptions.load(), 1) << d->id.toString();
    }
  }
}

}  // namespace
}  // namespace varnel
