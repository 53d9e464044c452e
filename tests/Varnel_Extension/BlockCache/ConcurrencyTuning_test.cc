/*
 * Checks the download concurrency tuner three ways: on its own, inside a scheduler whose clock
 * moves only by hand, and in a simulated link with a bandwidth cap. The tuner starts at 16 and,
 * after a saturated window, probes one step up (24, then 32). It keeps a probe that gains at least
 * ten percent; otherwise it reverts and waits 30 saturated windows. The scheduler evaluates
 * windows of at least one second and 8 MiB, and a finish with no read-ahead waiting makes its
 * window unsaturated. The simulation checks that the limit settles where capped throughput stops
 * growing.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "Shared/Base/Logger.h"
#include "Varnel_Extension/BlockCache/ConcurrencyTuner.h"
#include "Varnel_Extension/BlockCache/DownloadScheduler.h"
#include "tests/Varnel_Extension/BlockCache/FakeMonotonicClock.h"

namespace varnel::concurrency_tuning_test {
namespace {

using Admission = DownloadScheduler::Admission;
using Urgency = DownloadScheduler::Urgency;
constexpr double kMiB = 1048576.0;

// Each case feeds its windows to a new tuner. For example, 110 after 100 is exactly 1.10 times and
// keeps 24, while 109.9 falls short, reverting to 16 with 30 windows to wait. At 32, a gain such
// as 121 over 110 opens no further probe.
TEST(ConcurrencyTunerTest, ProbesUpwardAndKeepsOnlyTenPercentGains) {
  struct Window {
    double throughput;
    bool saturated;
  };
  struct Case {
    std::string name;
    std::vector<Window> windows;
    int limit;
    bool probeOpen;
    int samplesUntilProbe;
  };
  const std::vector<Case> cases = {
      {"first saturated window probes 24", {{100, true}}, 24, true, 0},
      {"gain of exactly ten percent keeps 24", {{100, true}, {110, true}}, 24, false, 0},
      {"kept probe is followed by a probe of 32",
       {{100, true}, {110, true}, {110, true}},
       32,
       true,
       0},
      {"32 is the ceiling",
       {{100, true}, {110, true}, {121, true}, {200, true}, {400, true}},
       32,
       false,
       0},
      {"gain below ten percent reverts and waits 30 windows",
       {{100, true}, {109.9, true}},
       16,
       false,
       30},
      {"unsaturated windows neither open nor decide a probe",
       {{100, false}, {100, true}, {50, false}, {500, false}},
       24,
       true,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConcurrencyTuner tuner;
    for (const Window& w : c.windows) tuner.record(w.throughput, w.saturated);
    EXPECT_EQ(tuner.limit, c.limit);
    EXPECT_EQ(tuner.probe.has_value(), c.probeOpen);
    EXPECT_EQ(tuner.samplesUntilProbe, c.samplesUntilProbe);
  }
}

// The revert sets samplesUntilProbe to 30, and the unsaturated window in each round must not count
// down, or the limit would move inside the loop. Only the 31st saturated window reopens the probe
// of 24.
TEST(ConcurrencyTunerTest, AfterARevertTheThirtyFirstSaturatedWindowProbes) {
  ConcurrencyTuner tuner;
  tuner.record(100, true);
  tuner.record(100, true);
  ASSERT_EQ(tuner.limit, 16);
  for (int i = 0; i < 30; ++i) {
    tuner.record(1000, true);
    tuner.record(1000, false);
    ASSERT_EQ(tuner.limit, 16) << "window " << i;
  }
  tuner.record(1000, true);
  EXPECT_EQ(tuner.limit, 24);
}

// Drives windows through a scheduler whose clock only moves by hand.
class ThroughputWindowTest : public ::testing::Test {
 protected:
  // The sink keeps only lines that start with download_concurrency_changed (rfind at position 0),
  // so other scheduler logs do not disturb the counts.
  ThroughputWindowTest() : scheduler_(clock_.function()) {
    Logger::setSinkForTesting([this](LogLevel, const std::string& line) {
      if (line.rfind("download_concurrency_changed", 0) == 0) lines_.push_back(line);
    });
  }
  // Clears the sink so later tests do not write into this fixture's destroyed lines_.
  ~ThroughputWindowTest() override { Logger::setSinkForTesting(nullptr); }

  DownloadId admit() {
    DownloadId id = DownloadId::make();
    EXPECT_TRUE(scheduler_.startOrPark(id, Urgency::blocking(), {}));
    return id;
  }
  // Keeps one read-ahead download waiting, so finishes count as saturated.
  void keepOneWaiting() {
    // Parks at most one waiter; a call while one still waits adds nothing.
    if (scheduler_.counts().waiting == 0) {
      // A blocking download holds every read-ahead back.
      waitingId_ = DownloadId::make();
      EXPECT_FALSE(
          scheduler_.startOrPark(waitingId_, Urgency::readAhead(clock_.now()), [](Admission) {}));
    }
  }

  testing::FakeMonotonicClock clock_;
  DownloadScheduler scheduler_;
  std::vector<std::string> lines_;
  DownloadId waitingId_;
};

TEST_F(ThroughputWindowTest, AWindowIsEvaluatedFromOneSecondAndEightMebibytes) {
  struct Case {
    std::string name;
    std::chrono::milliseconds duration;
    std::int64_t bytes;
    bool evaluated;
  };
  // 8388608 bytes is 8 << 20, and both bounds are inclusive: missing either by one unit leaves the
  // limit at 16.
  const std::vector<Case> cases = {
      {"exactly 8 MiB over exactly 1 s", std::chrono::milliseconds(1000), 8388608, true},
      {"one byte short", std::chrono::milliseconds(1000), 8388607, false},
      {"one millisecond short", std::chrono::milliseconds(999), 8388608, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new scheduler per case means each case judges a single window against a tuner still at 16.
    DownloadScheduler scheduler(clock_.function());
    DownloadId holder = DownloadId::make();
    ASSERT_TRUE(scheduler.startOrPark(holder, Urgency::blocking(), {}));
    DownloadId waiter = DownloadId::make();
    ASSERT_FALSE(scheduler.startOrPark(waiter, Urgency::readAhead(clock_.now()), [](Admission) {}));
    DownloadId measured = DownloadId::make();
    ASSERT_TRUE(scheduler.startOrPark(measured, Urgency::blocking(), {}));
    clock_.advance(c.duration);
    scheduler.finish(measured, c.bytes);
    EXPECT_EQ(scheduler.tuner().limit, c.evaluated ? 24 : 16);
    // Cancelling the waiter first leaves nobody to admit when the holder's slot is freed.
    scheduler.cancelWaiter(waiter);
    scheduler.finish(holder, 0);
  }
}

TEST_F(ThroughputWindowTest, LimitChangesAreLoggedWithTheWindowThroughput) {
  DownloadId holder = admit();
  keepOneWaiting();
  // 16 MiB in 1 s opens the probe of 24.
  DownloadId a = admit();
  clock_.advance(std::chrono::seconds(1));
  // 16 << 20 bytes over 1 s is 16 MiB/s in the first saturated window, so 24 is probed.
  scheduler_.finish(a, 16 << 20);
  // 12 MiB in the next second: the probe lost, back to 16.
  DownloadId b = admit();
  clock_.advance(std::chrono::seconds(1));
  // 12 MiB/s is below 16 × 1.1 = 17.6, so the probe reverts to 16.
  scheduler_.finish(b, 12 << 20);

  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_EQ(lines_[0], "download_concurrency_changed from=16 to=24 throughput_mib_s=16");
  EXPECT_EQ(lines_[1], "download_concurrency_changed from=24 to=16 throughput_mib_s=12");
  scheduler_.finish(holder, 0);
}

TEST_F(ThroughputWindowTest, AFinishWithNobodyWaitingMakesTheWindowUnsaturated) {
  DownloadId holder = admit();
  DownloadId quiet = admit();
  scheduler_.finish(quiet, 0);  // nobody waits: the window is unsaturated
  keepOneWaiting();
  DownloadId big = admit();
  // 64 MiB over 2 s would open a probe if the window were saturated; the quiet finish above keeps
  // it from counting.
  clock_.advance(std::chrono::seconds(2));
  scheduler_.finish(big, 64 << 20);
  EXPECT_EQ(scheduler_.tuner().limit, 16);
  EXPECT_FALSE(scheduler_.tuner().probe);

  // The next window starts saturated again.
  DownloadId next = admit();
  clock_.advance(std::chrono::seconds(2));
  scheduler_.finish(next, 64 << 20);
  // The same 32 MiB/s, now with a waiter at the finish, opens the probe of 24.
  EXPECT_EQ(scheduler_.tuner().limit, 24);
  scheduler_.finish(holder, 0);
}

// Simulates read-ahead downloads over a link whose bandwidth is shared by the
// running downloads, each of which alone cannot go faster than
// `perDownloadMiBs`. Read-ahead always waits, so every window is saturated.
struct LinkModel {
  double capMiBs;
  double perDownloadMiBs;
};

struct SimulationResult {
  int settledLimit;            // the limit outside any probe
  double shareAtSettledLimit;  // of simulated time
  int minimumLimit;
  int maximumLimit;
};

// Each step jumps to the moment the download with the fewest bytes left completes, with every
// running download moving at min(perDownloadMiBs, capMiBs / n). Time is credited to the limit
// outside any probe (probe->limit while one is open). The result reports the final such limit and
// its share of the simulated time.
SimulationResult simulate(const LinkModel& link, double simulatedSeconds) {
  testing::FakeMonotonicClock clock;
  DownloadScheduler scheduler(clock.function());
  // A fixed seed keeps the sizes, and so the outcome, the same on every run.
  std::mt19937 random(7);
  std::uniform_int_distribution<std::int64_t> size(32 * 1024, 96 * 1024);

  struct Running {
    std::int64_t size;
    double left;
  };
  std::map<DownloadId, Running> remaining;
  std::vector<DownloadId> admitted;
  // The id reaches `admitted` either at once or later through the continuation, and takeAdmitted
  // then gives it a size.
  auto park = [&] {
    DownloadId id = DownloadId::make();
    auto onAdmission = [&admitted, id](Admission a) {
      if (a == Admission::admitted) admitted.push_back(id);
    };
    if (scheduler.startOrPark(id, Urgency::readAhead(clock.now()), onAdmission)) {
      admitted.push_back(id);
    }
  };
  auto takeAdmitted = [&] {
    for (DownloadId id : admitted) {
      const std::int64_t bytes = size(random);
      remaining[id] = Running{bytes, static_cast<double>(bytes)};
    }
    admitted.clear();
  };

  // Of the 200 parked, only as many as the starting limit of 16 run; the rest wait.
  for (int i = 0; i < 200; ++i) park();
  takeAdmitted();

  // The minimum starts at 32 and the maximum at 16, so the first observed limit replaces both.
  SimulationResult result{0, 0, 32, 16};
  std::map<int, double> timeAtSettled;
  double elapsed = 0;
  while (elapsed < simulatedSeconds) {
    const double n = static_cast<double>(remaining.size());
    // For example, cap 20 with 24 running gives each download 20/24 MiB/s, under the 1 MiB/s
    // ceiling; with 16 running, each gets 1 MiB/s, 16 in total.
    const double rate = std::min(link.perDownloadMiBs, link.capMiBs / n) * kMiB;
    auto next = std::min_element(
        remaining.begin(), remaining.end(),
        [](const auto& a, const auto& b) { return a.second.left < b.second.left; });
    // All running downloads share one rate, so `next` reaches zero exactly after dt.
    const double dt = next->second.left / rate;
    for (auto& [id, running] : remaining) running.left -= rate * dt;
    clock.advanceSeconds(dt);
    elapsed += dt;

    const ConcurrencyTuner tuner = scheduler.tuner();
    const int settled = tuner.probe ? tuner.probe->limit : tuner.limit;
    timeAtSettled[settled] += dt;
    result.minimumLimit = std::min(result.minimumLimit, tuner.limit);
    result.maximumLimit = std::max(result.maximumLimit, tuner.limit);

    const DownloadId done = next->first;
    const std::int64_t bytes = next->second.size;
    remaining.erase(next);
    while (scheduler.counts().waiting < 100) park();
    // The finish frees a slot, admits waiters through their continuations and may close a window;
    // takeAdmitted then sizes the newcomers.
    scheduler.finish(done, bytes);
    takeAdmitted();
  }
  const ConcurrencyTuner tuner = scheduler.tuner();
  result.settledLimit = tuner.probe ? tuner.probe->limit : tuner.limit;
  result.shareAtSettledLimit = timeAtSettled[result.settledLimit] / elapsed;
  return result;
}

TEST(ConcurrencyTuningSimulationTest, LimitConvergesUnderABandwidthCap) {
  struct Case {
    std::string name;
    LinkModel link;
    int settledLimit;
  };
  // At 1 MiB/s per download, total throughput is min(limit, cap). For example, cap 18 gives 16 at
  // 16 and 18 at 24 (+12.5 %, kept); 32 still gives 18, so the limit reverts to 24.
  const std::vector<Case> cases = {
      {"ample bandwidth climbs to 32", {100, 1}, 32},
      {"cap reached between 16 and 24 keeps 24 (+25 %)", {20, 1}, 24},
      {"cap reached between 24 and 32 (+12.5 % then +0 %) keeps 24", {18, 1}, 24},
      {"a gain of only 3 % reverts to 16", {16.5, 1}, 16},
      {"no gain at all stays at 16", {16, 1}, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SimulationResult r = simulate(c.link, 120);
    EXPECT_EQ(r.settledLimit, c.settledLimit);
    EXPECT_GE(r.minimumLimit, 16);
    EXPECT_LE(r.maximumLimit, 32);
    // Probes are rare once the limit has settled: most of the time is spent
    // at the settled limit.
    EXPECT_GT(r.shareAtSettledLimit, 0.8);
  }
}

}  // namespace
}  // namespace varnel::concurrency_tuning_test
