/*
 * Tests the percent-encoding of path segments and query values, percent-decoding, and the strict
 * parsing of Content-Range and signed decimal header values. Each check runs over a table of cases
 * under SCOPED_TRACE, so a failure names its input.
 */
#include <gtest/gtest.h>

#include <limits>

#include "Shared/Client/ContentRange.h"
#include "Shared/Client/PathEncoding.h"

namespace varnel {
namespace {

TEST(PathEncoding, EncodesEverythingButUnreservedCharacters) {
  // Segment and query encoding differ only on "." and "..": a whole segment made of dots is fully
  // escaped, a query value keeps it, and dots inside a longer segment stay.
  struct Case {
    std::string in, segment, query;
  } cases[] = {
      {"nod_0abc-._~", "nod_0abc-._~", "nod_0abc-._~"},
      {"a/b", "a%2Fb", "a%2Fb"},
      {"..", "%2E%2E", ".."},
      {".", "%2E", "."},
      {"a..b", "a..b", "a..b"},
      {"?#&=+ %", "%3F%23%26%3D%2B%20%25", "%3F%23%26%3D%2B%20%25"},
      {"na\xc3\xafve", "na%C3%AFve", "na%C3%AFve"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(encodePathSegment(c.in), c.segment);
    EXPECT_EQ(encodeQueryValue(c.in), c.query);
    // Decoding the segment form gives back the input, so each case is also a round trip.
    EXPECT_EQ(percentDecode(c.segment), c.in);
  }
  // Malformed escapes pass through decoding unchanged rather than failing.
  EXPECT_EQ(percentDecode("%zz%4"), "%zz%4");
}

// The table allows only "bytes 5-9/" followed by a decimal or "*" total; extra spaces, case
// changes, a leading sign on the first byte and extra parts are refused, while leading zeros and
// "+10" are accepted.
TEST(ContentRange, MatchesOnlyTheExactRange) {
  struct Case {
    std::optional<std::string> header;
    bool matches;
  } cases[] = {
      {"bytes 5-9/10", true},   {"bytes 5-9/*", true},      {"bytes 5-9/+10", true},
      {"bytes 5-9/9", false},   {"bytes 6-9/10", false},    {"bytes 5-8/10", false},
      {"bytes 5-9", false},     {"bytes 5-9/", false},      {"bytes 5-9/**", false},
      {"bytes  5-9/10", false}, {"Bytes 5-9/10", false},    {"bytes 5 -9/10", false},
      {"bytes -5-9/10", false}, {"bytes 5-9/10/11", false}, {std::nullopt, false},
      {"bytes 5-9/ 10", false}, {"bytes 05-09/10", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header.value_or("<none>"));
    std::optional<std::string_view> header;
    // An empty optional stands for an absent header.
    if (c.header) header = *c.header;
    EXPECT_EQ(parseContentRange(header, 5, 9), c.matches);
  }
}

TEST(ContentRange, DecimalHeaderValues) {
  EXPECT_EQ(parseDecimalHeaderValue("+12"), 12);
  EXPECT_EQ(parseDecimalHeaderValue("-3"), -3);
  EXPECT_EQ(parseDecimalHeaderValue("9223372036854775807"),
            std::numeric_limits<std::int64_t>::max());
  // The last bad value is one past the int64 maximum, so overflow is refused, not wrapped.
  for (const char* bad : {"", "+", "1 ", " 1", "1e3", "0x10", "9223372036854775808"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(parseDecimalHeaderValue(bad), std::nullopt);
  }
}

}  // namespace
}  // namespace varnel
