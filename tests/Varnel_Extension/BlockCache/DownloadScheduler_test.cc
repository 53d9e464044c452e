/*
 * Exercises the download scheduler's admission rules through its public calls. Blocking downloads
 * are admitted at once whatever the limit of 16, while read-ahead downloads park until a slot is
 * free and no blocking download is active, and then resume earliest-due first. A fake clock drives
 * the due instants and the ten-second memory of promotions made before a download starts. A parked
 * download reports through a continuation that records each resumption in Outcomes, and the tests
 * check that stop tokens, cancelWaiter and destroying the scheduler resume a waiter once, as
 * cancelled.
 */
#include "Varnel_Extension/BlockCache/DownloadScheduler.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Shared/Base/Logger.h"
#include "Shared/Support/CancellationError.h"
#include "tests/Varnel_Extension/BlockCache/FakeMonotonicClock.h"

namespace varnel {
namespace {

using Admission = DownloadScheduler::Admission;
using Urgency = DownloadScheduler::Urgency;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Records, per download, every resumption of its continuation.
struct Outcomes {
  // Every resumption in the order it happened, so tests can check both the admission order and how
  // many times each download was resumed.
  std::vector<std::pair<DownloadId, Admission>> calls;
  DownloadScheduler::Continuation forId(DownloadId id) {
    // Captures this, so the Outcomes must outlive any scheduler that still holds the continuation.
    return [this, id](Admission a) { calls.emplace_back(id, a); };
  }
  // Counts the entries for one id; a result above one means the download was resumed more than
  // once.
  int callsFor(DownloadId id) const {
    int n = 0;
    for (const auto& [callId, a] : calls) n += callId == id;
    return n;
  }
};

class DownloadSchedulerTest : public ::testing::Test {
 protected:
  // Hands the scheduler a function that reads the fake clock, so due instants and promotion ages
  // move only when a test advances clock_.
  DownloadSchedulerTest() : scheduler_(clock_.function()) {}

  // Converts fractional seconds to the clock's duration before adding them, so dueIn(0.5) is half
  // a second past the fake now; the result is a read-ahead urgency needed at that instant.
  Urgency dueIn(double secondsAhead) {
    return Urgency::readAhead(clock_.now() + std::chrono::duration_cast<MonotonicClock::duration>(
                                                 std::chrono::duration<double>(secondsAhead)));
  }

  // Starts `n` read-ahead downloads that are admitted at once.
  std::vector<DownloadId> fillSlots(int n) {
    std::vector<DownloadId> ids;
    for (int i = 0; i < n; ++i) {
      DownloadId id = DownloadId::make();
      // Expects immediate admission, which holds only while fewer than 16 downloads are active and
      // no blocking download is active.
      EXPECT_TRUE(scheduler_.startOrPark(id, dueIn(1), outcomes_.forId(id)));
      ids.push_back(id);
    }
    return ids;
  }

  // Parks a read-ahead download; fails the test if it is admitted at once.
  DownloadId park(Urgency urgency) {
    DownloadId id = DownloadId::make();
    EXPECT_FALSE(scheduler_.startOrPark(id, urgency, outcomes_.forId(id)));
    return id;
  }

  // Declared before scheduler_, so it is built first and its function can be passed in the
  // constructor's initializer.
  testing::FakeMonotonicClock clock_;
  // Outlives the scheduler, whose destruction resumes the waiters left.
  Outcomes outcomes_;
  DownloadScheduler scheduler_;
};

// All 41 blocking downloads go active although the limit stays 16, and none waits.
TEST_F(DownloadSchedulerTest, BlockingDownloadsAreAdmittedAtOncePastTheLimit) {
  for (int i = 0; i < 40; ++i) {
    // An empty continuation is enough because each call returns true and nothing parks.
    EXPECT_TRUE(scheduler_.startOrPark(DownloadId::make(), Urgency::blocking(), {}));
  }
  // The blocking form returns on the calling thread too.
  scheduler_.start(DownloadId::make(), Urgency::blocking());
  const DownloadScheduler::Counts counts = scheduler_.counts();
  EXPECT_EQ(counts.active, 41u);
  EXPECT_EQ(counts.blocking, 41u);
  EXPECT_EQ(counts.waiting, 0u);
  EXPECT_EQ(counts.limit, 16);
}

TEST_F(DownloadSchedulerTest, ReadAheadFillsTheLimitThenWaits) {
  std::vector<DownloadId> running = fillSlots(16);
  DownloadId waiting = park(dueIn(1));
  EXPECT_EQ(scheduler_.counts().active, 16u);

  // Freeing one of the 16 slots resumes the parked download inside finish itself, because this
  // scheduler was built without an executor.
  scheduler_.finish(running[0], 1024);
  ASSERT_EQ(outcomes_.callsFor(waiting), 1);
  EXPECT_EQ(outcomes_.calls.back().second, Admission::admitted);
  EXPECT_TRUE(scheduler_.isActive(waiting));
  EXPECT_FALSE(scheduler_.isBlocking(waiting));
}

TEST_F(DownloadSchedulerTest, ReadAheadWaitsWhileAnyBlockingDownloadIsActive) {
  DownloadId first = DownloadId::make();
  DownloadId second = DownloadId::make();
  ASSERT_TRUE(scheduler_.startOrPark(first, Urgency::blocking(), {}));
  ASSERT_TRUE(scheduler_.startOrPark(second, Urgency::blocking(), {}));
  DownloadId readAhead = park(dueIn(1));

  // Far below the limit, but a reader still waits on `second`.
  scheduler_.finish(first, 1 << 20);
  EXPECT_TRUE(scheduler_.isWaiting(readAhead));
  EXPECT_TRUE(outcomes_.calls.empty());

  // Only when the last blocking download finishes is the waiter admitted.
  scheduler_.finish(second, 1 << 20);
  EXPECT_TRUE(scheduler_.isActive(readAhead));
  ASSERT_EQ(outcomes_.callsFor(readAhead), 1);
}

TEST_F(DownloadSchedulerTest, WaitersAreAdmittedEarliestNeededInstantFirst) {
  struct Case {
    std::string name;
    std::vector<double> dueSeconds;   // in parking order
    std::vector<int> admissionOrder;  // indices into dueSeconds
  };
  // Trace of "mixed": the dues are 1, 9, 1, 4 and 0.5 at indices 0 to 4. The order runs 0.5 (index
  // 4), then both 1s in parking order (0, 2), then 4 (index 3), then 9 (index 1), giving {4, 0, 2,
  // 3, 1}.
  const std::vector<Case> cases = {
      {"earlier instant parked later goes first", {5, 2}, {1, 0}},
      {"equal instants keep parking order", {3, 3, 3}, {0, 1, 2}},
      {"mixed", {1, 9, 1, 4, 0.5}, {4, 0, 2, 3, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A scheduler per case keeps slots and waiters from carrying over between cases; it shares the
    // fixture's clock, which this test never advances.
    DownloadScheduler scheduler(clock_.function());
    Outcomes outcomes;
    std::vector<DownloadId> running;
    for (int i = 0; i < 16; ++i) {
      running.push_back(DownloadId::make());
      ASSERT_TRUE(scheduler.startOrPark(running.back(), dueIn(0), {}));
    }
    std::vector<DownloadId> parked;
    for (double due : c.dueSeconds) {
      parked.push_back(DownloadId::make());
      ASSERT_FALSE(scheduler.startOrPark(parked.back(), dueIn(due), outcomes.forId(parked.back())));
    }
    // One slot at a time, so each finish admits exactly one waiter.
    for (std::size_t i = 0; i < parked.size(); ++i) scheduler.finish(running[i], 0);

    ASSERT_EQ(outcomes.calls.size(), c.admissionOrder.size());
    for (std::size_t i = 0; i < c.admissionOrder.size(); ++i) {
      EXPECT_EQ(outcomes.calls[i].first, parked[c.admissionOrder[i]]) << "admission " << i;
      EXPECT_EQ(outcomes.calls[i].second, Admission::admitted);
    }
  }
}

// promote turns a parked read-ahead into a blocking download admitted at once as a 17th active
// download, and it then holds back the other waiter like any blocking download.
TEST_F(DownloadSchedulerTest, PromotingAWaiterAdmitsItOverTheLimitAndHoldsBackReadAhead) {
  std::vector<DownloadId> running = fillSlots(16);
  DownloadId promoted = park(dueIn(8));
  DownloadId other = park(dueIn(1));

  // promoted is due later than other, so only the promotion can explain it being admitted first.
  scheduler_.promote(promoted);
  ASSERT_EQ(outcomes_.callsFor(promoted), 1);
  EXPECT_EQ(outcomes_.calls.back().second, Admission::admitted);
  EXPECT_TRUE(scheduler_.isBlocking(promoted));
  EXPECT_EQ(scheduler_.counts().active, 17u);

  // Slots free up, but a reader waits on `promoted`.
  for (DownloadId id : running) scheduler_.finish(id, 0);
  EXPECT_TRUE(scheduler_.isWaiting(other));

  scheduler_.finish(promoted, 0);
  EXPECT_TRUE(scheduler_.isActive(other));
  // Finishing the promoted download does not resume it again; its continuation ran once, at
  // promotion.
  EXPECT_EQ(outcomes_.callsFor(promoted), 1);
}

TEST_F(DownloadSchedulerTest, PromotingAnAdmittedDownloadMakesItBlocking) {
  std::vector<DownloadId> running = fillSlots(2);
  scheduler_.promote(running[0]);
  EXPECT_TRUE(scheduler_.isBlocking(running[0]));
  // Promoting an id that is already admitted changes its kind but records no early promotion;
  // promotedEarly counts only ids not yet started.
  EXPECT_EQ(scheduler_.counts().promotedEarly, 0u);

  DownloadId later = park(dueIn(1));
  scheduler_.finish(running[1], 0);
  EXPECT_TRUE(scheduler_.isWaiting(later));
  scheduler_.finish(running[0], 0);
  EXPECT_TRUE(scheduler_.isActive(later));
}

// Promoting an unknown id is remembered, so a later start of that id is admitted as blocking. Old
// entries are pruned only when another promotion happens, and an entry at least ten seconds old is
// dropped then.
TEST_F(DownloadSchedulerTest, PromotionBeforeStartIsRememberedUntilPrunedAtTenSeconds) {
  struct Case {
    std::string name;
    milliseconds ageWhenOtherPromoted;  // a later promotion prunes old entries
    bool admittedAsBlocking;
  };
  // A negative age means no later promotion: the clock jumps 600 s and the entry survives, because
  // pruning happens only inside promote. At 9999 ms the entry is kept; at 10000 ms it is dropped.
  const std::vector<Case> cases = {
      {"no pruning, however old", milliseconds(-1), true},
      {"pruned just before ten seconds keeps it", milliseconds(9999), true},
      {"exactly ten seconds old is dropped", milliseconds(10000), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DownloadScheduler scheduler(clock_.function());
    for (int i = 0; i < 16; ++i)
      ASSERT_TRUE(scheduler.startOrPark(DownloadId::make(), dueIn(0), {}));

    DownloadId early = DownloadId::make();
    scheduler.promote(early);
    EXPECT_EQ(scheduler.counts().promotedEarly, 1u);
    if (c.ageWhenOtherPromoted.count() >= 0) {
      clock_.advance(c.ageWhenOtherPromoted);
      scheduler.promote(DownloadId::make());
    } else {
      clock_.advance(seconds(600));
    }

    Outcomes outcomes;
    // With all 16 slots taken, an ordinary read-ahead due in 30 s would park, so a true result can
    // only come from the remembered promotion.
    const bool admitted = scheduler.startOrPark(early, dueIn(30), outcomes.forId(early));
    EXPECT_EQ(admitted, c.admittedAsBlocking);
    EXPECT_EQ(scheduler.isBlocking(early), c.admittedAsBlocking);
    EXPECT_EQ(scheduler.isWaiting(early), !c.admittedAsBlocking);
    // Cancels the parked download before the local outcomes is destroyed; outcomes goes first, and
    // destroying the scheduler resumes any waiter still left through a continuation that points at
    // it.
    if (!c.admittedAsBlocking) scheduler.cancelWaiter(early);
  }
}

// The remembered promotion lets the start go active past the full limit and removes the entry, so
// promotedEarly returns to zero.
TEST_F(DownloadSchedulerTest, RememberedPromotionIsConsumedByOneStart) {
  std::vector<DownloadId> running = fillSlots(16);
  DownloadId id = DownloadId::make();
  scheduler_.promote(id);
  ASSERT_TRUE(scheduler_.startOrPark(id, dueIn(5), {}));
  EXPECT_EQ(scheduler_.counts().promotedEarly, 0u);
  scheduler_.finish(id, 0);
  // The identifier is spent; a new download with a fresh one waits again.
  park(dueIn(5));
}

// A blocking start on another thread waits while every slot is taken. Requesting its stop makes
// start throw CancellationError and removes the waiter without taking a slot.
TEST_F(DownloadSchedulerTest, BlockingStartThrowsCancellationWhenStoppedWhileWaiting) {
  fillSlots(16);
  std::stop_source stop;
  DownloadId id = DownloadId::make();
  std::exception_ptr failure;
  std::thread waiter([&] {
    try {
      scheduler_.start(id, dueIn(1), stop.get_token());
    } catch (...) {
      failure = std::current_exception();
    }
  });
  while (!scheduler_.isWaiting(id)) std::this_thread::yield();
  stop.request_stop();
  waiter.join();

  ASSERT_TRUE(failure);
  EXPECT_THROW(std::rethrow_exception(failure), CancellationError);
  const DownloadScheduler::Counts counts = scheduler_.counts();
  EXPECT_EQ(counts.waiting, 0u);
  EXPECT_EQ(counts.active, 16u);
}

TEST_F(DownloadSchedulerTest, BlockingStartReturnsWhenAdmittedBeforeTheStop) {
  std::vector<DownloadId> running = fillSlots(16);
  std::stop_source stop;
  DownloadId id = DownloadId::make();
  std::thread waiter([&] { scheduler_.start(id, dueIn(1), stop.get_token()); });
  while (!scheduler_.isWaiting(id)) std::this_thread::yield();
  // Frees a slot so the waiting thread is admitted and start returns, letting join complete.
  scheduler_.finish(running[0], 0);
  waiter.join();
  // Too late: the download stays admitted and still owes its finish.
  stop.request_stop();
  EXPECT_TRUE(scheduler_.isActive(id));
}

// With a stop already requested, a read-ahead that would park is resumed as cancelled inside
// startOrPark, before it returns false, and leaves no waiter behind.
TEST_F(DownloadSchedulerTest, AStopAlreadyRequestedCancelsTheWaiterBeforeStartReturns) {
  fillSlots(16);
  std::stop_source stop;
  stop.request_stop();
  DownloadId id = DownloadId::make();
  EXPECT_FALSE(scheduler_.startOrPark(id, dueIn(1), outcomes_.forId(id), stop.get_token()));
  ASSERT_EQ(outcomes_.callsFor(id), 1);
  EXPECT_EQ(outcomes_.calls.back().second, Admission::cancelled);
  EXPECT_EQ(scheduler_.counts().waiting, 0u);
  // A stop already requested does not refuse a download that may run.
  DownloadId blocking = DownloadId::make();
  EXPECT_TRUE(scheduler_.startOrPark(blocking, Urgency::blocking(), {}, stop.get_token()));
}

// Cancels 5000 waiters, half through their stop tokens and half through cancelWaiter, then
// finishes the 16 running downloads. Nothing may stay active or waiting, and the calls must total
// one per waiter, all cancelled.
TEST_F(DownloadSchedulerTest, CancelledWaitersNeverLeakSlots) {
  std::vector<DownloadId> running = fillSlots(16);
  constexpr int kWaiters = 5000;
  std::vector<DownloadId> parked;
  std::vector<std::stop_source> stops(kWaiters);
  for (int i = 0; i < kWaiters; ++i) {
    DownloadId id = DownloadId::make();
    parked.push_back(id);
    ASSERT_FALSE(
        scheduler_.startOrPark(id, dueIn(i % 97), outcomes_.forId(id), stops[i].get_token()));
  }
  EXPECT_EQ(scheduler_.counts().waiting, static_cast<std::size_t>(kWaiters));

  // Half through their stop tokens, half by identifier; cancelling twice is
  // harmless.
  for (int i = 0; i < kWaiters; ++i) {
    if (i % 2 == 0) {
      stops[i].request_stop();
    } else {
      scheduler_.cancelWaiter(parked[i]);
    }
    scheduler_.cancelWaiter(parked[i]);
  }
  // Had any cancelled waiter been admitted instead, it would stay active here, since nothing
  // finishes it.
  for (DownloadId id : running) scheduler_.finish(id, 0);

  const DownloadScheduler::Counts counts = scheduler_.counts();
  EXPECT_EQ(counts.active, 0u);
  EXPECT_EQ(counts.blocking, 0u);
  EXPECT_EQ(counts.waiting, 0u);
  ASSERT_EQ(outcomes_.calls.size(), static_cast<std::size_t>(kWaiters));
  for (const auto& [id, admission] : outcomes_.calls) EXPECT_EQ(admission, Admission::cancelled);
}

// Starting an id that is already running or waiting throws logic_error, and a default-constructed
// DownloadId throws invalid_argument; the counts show that none of these calls changed any state.
TEST_F(DownloadSchedulerTest, AReusedIdentifierIsRefusedAndChangesNothing) {
  DownloadId running = fillSlots(16).front();
  DownloadId waiting = park(dueIn(1));
  EXPECT_THROW(scheduler_.startOrPark(running, Urgency::blocking(), {}), std::logic_error);
  EXPECT_THROW(scheduler_.startOrPark(waiting, dueIn(0), {}), std::logic_error);
  EXPECT_THROW(scheduler_.startOrPark(DownloadId(), dueIn(0), {}), std::invalid_argument);
  const DownloadScheduler::Counts counts = scheduler_.counts();
  EXPECT_EQ(counts.active, 16u);
  EXPECT_EQ(counts.blocking, 0u);
  EXPECT_EQ(counts.waiting, 1u);
}

// With an executor, resumptions are posted as jobs instead of running inside finish or
// cancelWaiter; running the queued jobs afterwards delivers them in posting order.
TEST_F(DownloadSchedulerTest, ContinuationsRunOnTheExecutorOutsideTheCaller) {
  std::deque<std::function<void()>> posted;
  DownloadScheduler scheduler(clock_.function(),
                              [&](std::function<void()> job) { posted.push_back(std::move(job)); });
  std::vector<DownloadId> running;
  for (int i = 0; i < 16; ++i) {
    running.push_back(DownloadId::make());
    ASSERT_TRUE(scheduler.startOrPark(running.back(), dueIn(0), {}));
  }
  Outcomes outcomes;
  DownloadId admitted = DownloadId::make();
  DownloadId cancelled = DownloadId::make();
  ASSERT_FALSE(scheduler.startOrPark(admitted, dueIn(1), outcomes.forId(admitted)));
  ASSERT_FALSE(scheduler.startOrPark(cancelled, dueIn(2), outcomes.forId(cancelled)));

  scheduler.finish(running[0], 0);
  scheduler.cancelWaiter(cancelled);
  // Both calls have returned, yet no continuation has run.
  EXPECT_TRUE(outcomes.calls.empty());
  ASSERT_EQ(posted.size(), 2u);
  for (auto& job : posted) job();
  ASSERT_EQ(outcomes.calls.size(), 2u);
  EXPECT_EQ(outcomes.calls[0], std::make_pair(admitted, Admission::admitted));
  EXPECT_EQ(outcomes.calls[1], std::make_pair(cancelled, Admission::cancelled));
}

// Destroying the scheduler resumes its remaining waiter as cancelled; outcomes and stop are
// declared outside the block so that they outlive it.
TEST_F(DownloadSchedulerTest, DestroyingTheSchedulerCancelsItsWaiters) {
  Outcomes outcomes;
  std::stop_source stop;
  DownloadId id = DownloadId::make();
  {
    DownloadScheduler scheduler(clock_.function());
    for (int i = 0; i < 16; ++i)
      ASSERT_TRUE(scheduler.startOrPark(DownloadId::make(), dueIn(0), {}));
    ASSERT_FALSE(scheduler.startOrPark(id, dueIn(1), outcomes.forId(id), stop.get_token()));
  }
  ASSERT_EQ(outcomes.calls.size(), 1u);
  EXPECT_EQ(outcomes.calls[0].second, Admission::cancelled);
  // The stop callback went with the waiter.
  stop.request_stop();
}

// shared() returns the same object on every call.
TEST(DownloadSchedulerSharedTest, SharedIsOneInstance) {
  EXPECT_EQ(&DownloadScheduler::shared(), &DownloadScheduler::shared());
}

}  // namespace
}  // namespace varnel
