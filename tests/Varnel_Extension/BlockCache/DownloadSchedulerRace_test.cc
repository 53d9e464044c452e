#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Shared/Support/SyncPoint.h"
#include "Varnel_Extension/BlockCache/DownloadScheduler.h"
#include "tests/Varnel_Extension/BlockCache/FakeMonotonicClock.h"

namespace varnel {
namespace {

using Admission = DownloadScheduler::Admission;
using Urgency = DownloadScheduler::Urgency;

// Races between a waiter's resumption and its cancellation, made
// deterministic with sync points. Whatever wins, the continuation runs
// exactly once and the slot count ends right.
class DownloadSchedulerRaceTest : public ::testing::Test {
 protected:
  DownloadSchedulerRaceTest() : scheduler_(clock_.function()) {
    for (int i = 0; i < 16; ++i) {
      running_.push_back(DownloadId::make());
      EXPECT_TRUE(scheduler_.startOrPark(running_.back(), Urgency::readAhead(clock_.now()), {}));
    }
  }
  ~DownloadSchedulerRaceTest() override { SyncPoint::instance().clearAll(); }

  // Runs `hook` once, the first time `point` is reached.
  void once(const std::string& point, std::function<void()> hook) {
    auto fired = std::make_shared<bool>(false);
    SyncPoint::instance().setCallback(point, [fired, hook = std::move(hook)] {
      if (*fired) return;
      *fired = true;
      hook();
    });
  }

  testing::FakeMonotonicClock clock_;
  std::vector<Admission> calls_;
  DownloadScheduler scheduler_;
  std::vector<DownloadId> running_;
};

TEST_F(DownloadSchedulerRaceTest, ResolvedBetweenParkingAndWatchingTheStopToken) {
  struct Case {
    std::string name;
    // Runs with the scheduler, a running download, the waiter and its stop.
    std::function<void(DownloadScheduler&, DownloadId, DownloadId, std::stop_source&)> race;
    Admission outcome;
    std::size_t activeAfter;
  };
  const std::vector<Case> cases = {
      {"a finish admits it",
       [](DownloadScheduler& s, DownloadId running, DownloadId, std::stop_source&) {
         s.finish(running, 0);
       },
       Admission::admitted, 16},
      {"cancelled by identifier",
       [](DownloadScheduler& s, DownloadId, DownloadId id, std::stop_source&) {
         s.cancelWaiter(id);
       },
       Admission::cancelled, 16},
      {"its stop is requested",
       [](DownloadScheduler&, DownloadId, DownloadId, std::stop_source& stop) {
         stop.request_stop();
       },
       Admission::cancelled, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    calls_.clear();
    std::stop_source stop;
    DownloadId id = DownloadId::make();
    once("DownloadScheduler::Parked", [&] { c.race(scheduler_, running_[0], id, stop); });
    EXPECT_FALSE(scheduler_.startOrPark(
        id, Urgency::readAhead(clock_.now()), [this](Admission a) { calls_.push_back(a); },
        stop.get_token()));
    // A stop requested afterwards finds nothing to cancel.
    stop.request_stop();
    ASSERT_EQ(calls_.size(), 1u);
    EXPECT_EQ(calls_[0], c.outcome);
    EXPECT_EQ(scheduler_.counts().active, c.activeAfter);
    EXPECT_EQ(scheduler_.counts().waiting, 0u);
    SyncPoint::instance().clearAll();
    if (c.outcome == Admission::admitted) {
      // Keep 16 running for the next case: `id` took the freed slot.
      running_[0] = id;
    }
  }
}

TEST_F(DownloadSchedulerRaceTest, AStopArrivingWhileAFinishResumesTheWaiterChangesNothing) {
  std::stop_source stop;
  DownloadId id = DownloadId::make();
  ASSERT_FALSE(scheduler_.startOrPark(
      id, Urgency::readAhead(clock_.now()), [this](Admission a) { calls_.push_back(a); },
      stop.get_token()));
  // The finish has taken the waiter out and released its lock; the stop
  // callback runs now and must find nothing.
  once("DownloadScheduler::Resume", [&] { stop.request_stop(); });
  scheduler_.finish(running_[0], 0);

  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0], Admission::admitted);
  EXPECT_TRUE(scheduler_.isActive(id));
  EXPECT_EQ(scheduler_.counts().active, 16u);
}

TEST_F(DownloadSchedulerRaceTest,
       APromotionArrivingWhileACancellationResumesTheWaiterIsRemembered) {
  DownloadId id = DownloadId::make();
  ASSERT_FALSE(scheduler_.startOrPark(id, Urgency::readAhead(clock_.now()),
                                      [this](Admission a) { calls_.push_back(a); }));
  once("DownloadScheduler::Resume", [&] { scheduler_.promote(id); });
  scheduler_.cancelWaiter(id);

  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0], Admission::cancelled);
  EXPECT_FALSE(scheduler_.isActive(id));
  // Neither waiting nor active at the promotion: it is only remembered.
  EXPECT_EQ(scheduler_.counts().promotedEarly, 1u);
  EXPECT_EQ(scheduler_.counts().active, 16u);
}

}  // namespace
}  // namespace varnel
