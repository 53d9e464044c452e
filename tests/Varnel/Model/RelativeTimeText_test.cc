// Relative times as the status lines write them: a count and the unit's
// full name, never a named day.
#include "Varnel/Model/RelativeTimeText.h"

#include <gtest/gtest.h>

namespace varnel {
namespace {

TEST(RelativeTimeText, CountsWholeUnitsWithFullNames) {
  const Date now = Date::fromSecondsSince1970(1.8e9);
  constexpr double kDay = 86400;
  const struct {
    double offset;  // date minus now, seconds
    const char* text;
  } cases[] = {
      {0, "0 seconds ago"},
      {-0.4, "0 seconds ago"},
      {0.4, "0 seconds ago"},
      {-1, "1 second ago"},
      {-59.9, "59 seconds ago"},
      {-60, "1 minute ago"},
      {-119, "1 minute ago"},
      {-120, "2 minutes ago"},
      {-3599, "59 minutes ago"},
      {-3600, "1 hour ago"},
      {-23 * 3600 - 3599, "23 hours ago"},
      {-kDay, "1 day ago"},  // never "yesterday"
      {-2 * kDay, "2 days ago"},
      {-7 * kDay, "1 week ago"},
      {-29 * kDay, "4 weeks ago"},
      {-30 * kDay, "1 month ago"},
      {-364 * kDay, "12 months ago"},
      {-365 * kDay, "1 year ago"},
      {-800 * kDay, "2 years ago"},
      {1, "in 1 second"},
      {90, "in 1 minute"},
      {2 * 3600, "in 2 hours"},
      {kDay, "in 1 day"},  // never "tomorrow"
      {-1e300, "1000000000000000 years ago"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(relativeTimeText(now.adding(c.offset), now), c.text) << c.offset;
  }
}

}  // namespace
}  // namespace varnel
