/*
 * Checks that the read-activity tracker stamps the last viewer fetch from an injected clock and
 * counts it as recent for strictly less than ten seconds after the stamp. Each case builds its own
 * fake clock and tracker, while the shared instance is checked for identity and for stamping from
 * several threads at once.
 */
#include "Varnel_Extension/BlockCache/NetworkReadActivity.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/Varnel_Extension/BlockCache/FakeMonotonicClock.h"

namespace varnel {
namespace {

using std::chrono::milliseconds;

TEST(NetworkReadActivityTest, NothingIsRecentBeforeTheFirstStamp) {
  testing::FakeMonotonicClock clock;
  NetworkReadActivity activity(clock.function());
  EXPECT_FALSE(activity.lastViewerFetch());
  EXPECT_FALSE(activity.viewerReadRecent(clock.now()));
}

TEST(NetworkReadActivityTest, AStampIsRecentForLessThanTenSeconds) {
  struct Case {
    std::string name;
    milliseconds age;
    bool recent;
  };
  // The boundary is exclusive: 9999 ms after the stamp is still recent, 10000 ms is not.
  const std::vector<Case> cases = {
      {"just stamped", milliseconds(0), true},
      {"a moment before ten seconds", milliseconds(9999), true},
      {"exactly ten seconds", milliseconds(10000), false},
      {"long ago", milliseconds(600000), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeMonotonicClock clock;
    NetworkReadActivity activity(clock.function());
    activity.stamp();
    // The stamp takes its time from the injected clock, so it equals clock.now() exactly.
    EXPECT_EQ(activity.lastViewerFetch(), clock.now());
    clock.advance(c.age);
    EXPECT_EQ(activity.viewerReadRecent(clock.now()), c.recent);
  }
}

TEST(NetworkReadActivityTest, ALaterStampReplacesTheEarlierOne) {
  testing::FakeMonotonicClock clock;
  NetworkReadActivity activity(clock.function());
  activity.stamp();
  clock.advance(std::chrono::seconds(30));
  EXPECT_FALSE(activity.viewerReadRecent(clock.now()));
  // A new stamp 30 s later makes the activity recent again, because it replaces the old time and
  // is not kept beside it.
  activity.stamp();
  EXPECT_TRUE(activity.viewerReadRecent(clock.now()));
  EXPECT_EQ(activity.lastViewerFetch(), clock.now());
}

TEST(NetworkReadActivityTest, SharedIsOneInstanceThatStampsAcrossThreads) {
  NetworkReadActivity& shared = NetworkReadActivity::shared();
  EXPECT_EQ(&shared, &NetworkReadActivity::shared());
  {
    // The jthreads join when the vector leaves this scope, so every stamp is done before the final
    // check.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 1000; ++i) {
          if (i % 2 == 0) shared.stamp();
          (void)shared.viewerReadRecent(MonotonicClock::now());
        }
      });
    }
  }
  // The shared instance uses the real clock, and the stamps just made are well under ten seconds
  // old.
  EXPECT_TRUE(shared.viewerReadRecent(MonotonicClock::now()));
}

}  // namespace
}  // namespace varnel
