#include "platform/fskit/CreatedNames.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

namespace varnel {
namespace {

using Clock = CreatedNames::Clock;
using std::chrono::milliseconds;

// A created name answers its inode only while the kernel may still hold the
// create's entry, only for its own folder, and only once.
TEST(CreatedNames, AnswersWhileTheKernelMayStillHoldTheEntry) {
  const Clock::time_point t0 = Clock::now();
  struct Case {
    const char* what;
    std::uint64_t parent;
    const char* name;
    milliseconds after;
    std::optional<std::uint64_t> expected;
  };
  const Case cases[] = {
      {"at once", 1, ".marker", milliseconds(0), 7},
      {"just before the entry expires", 1, ".marker", milliseconds(999), 7},
      {"once the entry expired", 1, ".marker", milliseconds(1000), std::nullopt},
      {"in another folder", 2, ".marker", milliseconds(0), std::nullopt},
      {"under another name", 1, ".Marker", milliseconds(0), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CreatedNames names(milliseconds(1000));
    names.remember(1, ".marker", 7, t0);
    EXPECT_EQ(names.take(c.parent, c.name, t0 + c.after), c.expected);
  }
}

TEST(CreatedNames, ATakenOrForgottenNameIsGoneAndExpiredOnesLeave) {
  const Clock::time_point t0 = Clock::now();
  CreatedNames names(milliseconds(1000));
  names.remember(1, "a", 7, t0);
  names.remember(1, "b", 8, t0);
  EXPECT_EQ(names.take(1, "a", t0), 7u);
  EXPECT_EQ(names.take(1, "a", t0), std::nullopt);
  names.forget(1, "b");
  EXPECT_EQ(names.take(1, "b", t0), std::nullopt);

  // A name made again keeps its later answer when the first one's time comes.
  names.remember(1, "c", 9, t0);
  names.remember(1, "c", 10, t0 + milliseconds(600));
  EXPECT_EQ(names.take(1, "c", t0 + milliseconds(1200)), 10u);

  // Names past their time do not pile up.
  const Clock::time_point t1 = t0 + milliseconds(1300);
  for (std::uint64_t i = 0; i < 1000; ++i) names.remember(1, std::to_string(i), i, t1);
  names.remember(1, "late", 1, t1 + milliseconds(1000));
  EXPECT_EQ(names.size(), 1u);
}

TEST(CreatedNames, ANonPositiveLifetimeKeepsNothing) {
  CreatedNames names(Clock::duration::zero());
  names.remember(1, "a", 7);
  EXPECT_EQ(names.take(1, "a"), std::nullopt);
}

}  // namespace
}  // namespace varnel
