/*
 * Checks the maker and validator for prefixed, time-ordered identifiers, and the UUID text helper.
 */
#include "Shared/Records/TypedIdentifier.h"

#include <gtest/gtest.h>

#include <set>

namespace varnel {
namespace {

const Date kMay1 = *Date::parseISO8601("2024-05-01T00:00:00Z");

// With the random bytes supplied, the output depends only on the prefix and the time, so the exact
// text can be pinned.
TEST(TypedIdentifier, WorkedExamples) {
  std::array<std::uint8_t, 10> zeros{};
  std::array<std::uint8_t, 10> ones;
  ones.fill(0xFF);
  EXPECT_EQ(makeIdentifier("nod", kMay1, zeros), "nod_01hwrq6w00e008000000000000");
  EXPECT_EQ(makeIdentifier("nod", kMay1, ones), "nod_01hwrq6w00fzzvzzzzzzzzzzzz");
}

// A time 1 ms later sorts after the earlier one. The 1000 identifiers made at one instant are all
// distinct, so the part after the time differs between calls.
TEST(TypedIdentifier, OrdersByTimeAndIsWellFormed) {
  std::string earlier = makeIdentifier("nod", kMay1);
  std::string later = makeIdentifier("nod", kMay1.adding(0.001));
  EXPECT_LT(earlier, later);
  EXPECT_TRUE(isWellFormedIdentifier(earlier, "nod"));
  std::set<std::string> many;
  for (int i = 0; i < 1000; ++i) many.insert(makeIdentifier("nod", kMay1));
  EXPECT_EQ(many.size(), 1000u);
}

// A valid identifier is the given prefix, an underscore and exactly 26 lower-case characters. The
// first character is no higher than 7, and i and u are not allowed.
TEST(TypedIdentifier, WellFormedness) {
  struct Case {
    const char* id;
    bool ok;
  };
  const Case cases[] = {
      {"drv_01hwrq6w00e008000000000000", true},
      {"drv_71hwrq6w00e008000000000000", true},
      {"drv_81hwrq6w00e008000000000000", false},   // first character above 7
      {"drv_01HWRQ6W00E008000000000000", false},   // upper case
      {"drv_01hwrq6w00e00800000000000", false},    // 25 characters
      {"drv_01hwrq6w00e0080000000000000", false},  // 27 characters
      {"drv_01hwrq6w00e00800000000000i", false},   // i is not in the alphabet
      {"drv_01hwrq6w00e00800000000000u", false},
      {"nod_01hwrq6w00e008000000000000", false},  // other prefix
      {"drv-01hwrq6w00e008000000000000", false},
      {"drv_../../../../etc/passwd000", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(isWellFormedIdentifier(c.id, "drv"), c.ok);
  }
}

// The UUID text is 36 characters of upper-case hex and hyphens, with a 4 at index 14 and a hyphen
// at index 8.
TEST(TypedIdentifier, UUIDTextIsUpperCaseVersion4) {
  std::string u = makeUUIDString();
  ASSERT_EQ(u.size(), 36u);
  EXPECT_EQ(u[14], '4');
  EXPECT_EQ(u[8], '-');
  for (char c : u) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || c == '-');
}

}  // namespace
}  // namespace varnel
