/*
 * Checks ISO 8601 parsing into seconds since 1970, which needs the T separator, two-digit fields,
 * a real calendar date, an optional fraction with digits, and a Z or numeric offset with nothing
 * after it.
 */
#include "Shared/Base/Date.h"

#include <gtest/gtest.h>

namespace varnel {
namespace {

TEST(Date, ParsesTheInternetForm) {
  struct Case {
    const char* text;
    std::optional<double> seconds;
  };
  // Offsets are applied: 14:30 at +02:00 and 10:30 at -02:00 both give the same instant as 12:30Z,
  // 1714566600.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2024-05-01T12:30:00Z", 1714566600},
      {"2024-05-01T12:30:00.250Z", 1714566600.25},
      {"2024-05-01T14:30:00+02:00", 1714566600},
      {"2024-05-01T10:30:00-02:00", 1714566600},
      {"2024-05-01T12:30:00", std::nullopt},
      {"2024-05-01 12:30:00Z", std::nullopt},
      {"2024-5-01T12:30:00Z", std::nullopt},
      {"2024-13-01T12:30:00Z", std::nullopt},
      {"2024-02-30T12:30:00Z", std::nullopt},
      {"2024-05-01T12:30:00Zjunk", std::nullopt},
      {"2024-05-01T12:30:00.Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<Date> d = Date::parseISO8601(c.text);
    ASSERT_EQ(d.has_value(), c.seconds.has_value());
    if (d) {
      EXPECT_DOUBLE_EQ(d->secondsSince1970(), *c.seconds);
    }
  }
}

TEST(Date, WritesWholeSecondsInUTC) {
  // Output drops the fraction (.75 is lost), and reference seconds count from a later epoch than
  // 1970, as the expected text shows.
  EXPECT_EQ(Date::fromSecondsSince1970(1714566600.75).iso8601(), "2024-05-01T12:30:00Z");
  EXPECT_EQ(Date::fromReferenceSeconds(0).iso8601(), "2001-01-01T00:00:00Z");
  EXPECT_DOUBLE_EQ(Date::fromMillisecondsSince1970(1500).secondsSince1970(), 1.5);
}

}  // namespace
}  // namespace varnel
