/*
 * Tests conflictedCopyName, which names a conflicted copy from the original name, an optional
 * owner, a date and the names already taken. The cases pin the form "base (Owner's conflicted copy
 * YYYY-MM-DD).ext" and numbering when a sibling differing only in case has that name. They also
 * cover replacing an earlier conflicted-copy suffix, cleaning the owner text, using the local day,
 * and the 255-byte limit. SetUp sets TZ to UTC so the date does not depend on the machine unless a
 * test changes it.
 */
#include "Shared/Records/ConflictedCopyName.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace varnel {
namespace {

class ConflictedCopyNameTest : public testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
  // 10:00 UTC on 1 May, so the day is 2024-05-01 in UTC.
  const Date may1 = *Date::parseISO8601("2024-05-01T10:00:00Z");
};

TEST_F(ConflictedCopyNameTest, WorkedExamples) {
  struct Case {
    const char* name;
    std::optional<std::string> owner;
    std::set<std::string> existing;
    const char* expected;
  };
  // Taken names are given in lower case and still block, so a clash adds " 2", then " 3". An
  // earlier conflicted-copy suffix is replaced, not stacked. In the owner, slash and colon become
  // hyphens, parentheses drop, and whitespace, including a no-break space, is trimmed; an owner
  // left empty is omitted. Only the last dot starts the extension, and a leading dot does not.
  const Case cases[] = {
      {"Report.txt", "Ana", {}, "Report (Ana's conflicted copy 2024-05-01).txt"},
      {"Report.txt", std::nullopt, {}, "Report (conflicted copy 2024-05-01).txt"},
      {"Report.txt",
       "Ana",
       {"report (ana's conflicted copy 2024-05-01).txt"},
       "Report (Ana's conflicted copy 2024-05-01 2).txt"},
      {"Report.txt",
       "Ana",
       {"report (ana's conflicted copy 2024-05-01).txt",
        "report (ana's conflicted copy 2024-05-01 2).txt"},
       "Report (Ana's conflicted copy 2024-05-01 3).txt"},
      {"Report (Ana's conflicted copy 2024-04-30 3).txt",
       "Ben",
       {},
       "Report (Ben's conflicted copy 2024-05-01).txt"},
      {"Report (conflicted copy 2024-04-30).txt",
       "Ben",
       {},
       "Report (Ben's conflicted copy 2024-05-01).txt"},
      {"Notes (conflicted copy 2024-04-30)",
       std::nullopt,
       {},
       "Notes (conflicted copy 2024-05-01)"},
      {"a.txt", "a/b:c (x)", {}, "a (a-b-c x's conflicted copy 2024-05-01).txt"},
      {"a.txt", "   ", {}, "a (conflicted copy 2024-05-01).txt"},
      {"a.txt", "()", {}, "a (conflicted copy 2024-05-01).txt"},
      {"a.txt", " \u00A0Ana\n", {}, "a (Ana's conflicted copy 2024-05-01).txt"},
      {".bashrc", std::nullopt, {}, ".bashrc (conflicted copy 2024-05-01)"},
      {"archive.tar.gz", std::nullopt, {}, "archive.tar (conflicted copy 2024-05-01).gz"},
      {"noext", std::nullopt, {}, "noext (conflicted copy 2024-05-01)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(conflictedCopyName(c.name, c.owner, may1, c.existing), c.expected);
  }
}

TEST_F(ConflictedCopyNameTest, SiblingDifferingOnlyInCaseBlocks) {
  std::set<std::string> existing = {"report (ana's conflicted copy 2024-05-01).txt"};
  EXPECT_EQ(conflictedCopyName("REPORT.txt", "ANA", may1, existing),
            "REPORT (ANA's conflicted copy 2024-05-01 2).txt");
}

TEST_F(ConflictedCopyNameTest, UsesTheLocalDay) {
  setenv("TZ", "America/Los_Angeles", 1);
  tzset();
  Date earlyUTC = *Date::parseISO8601("2024-05-01T03:00:00Z");
  // 03:00 UTC is still 30 April in Los Angeles, so the name uses the local day.
  EXPECT_EQ(conflictedCopyName("a", std::nullopt, earlyUTC, {}), "a (conflicted copy 2024-04-30)");
}

TEST_F(ConflictedCopyNameTest, ShortensTheBaseToWholeCharacters) {
  std::string longName(300, 'x');
  longName += ".txt";
  std::string result = conflictedCopyName(longName, "Ana", may1, {});
  // 300 x's plus the tail would exceed 255 bytes, so the base is cut until the whole name is
  // exactly 255.
  EXPECT_EQ(result.size(), 255u);
  EXPECT_TRUE(result.ends_with(" (Ana's conflicted copy 2024-05-01).txt"));

  // "é" as e + combining acute is one character of three bytes: never split.
  std::string decomposed;
  for (int i = 0; i < 100; ++i) decomposed += "e\xCC\x81";
  std::string cut = conflictedCopyName(decomposed, std::nullopt, may1, {});
  EXPECT_LE(cut.size(), 255u);
  std::string tail = " (conflicted copy 2024-05-01)";
  ASSERT_TRUE(cut.ends_with(tail));
  std::string base = cut.substr(0, cut.size() - tail.size());
  // The base keeps only whole three-byte characters. The tail is 29 bytes, and 255 - 29 = 226 is
  // not a multiple of three, so the base stops at 225 and the name at 254.
  EXPECT_EQ(base.size() % 3, 0u);
  EXPECT_LT(cut.size(), 255u);  // 255 would need a partial character
  EXPECT_EQ(base.substr(base.size() - 3), "e\xCC\x81");

  // Emoji of four bytes each.
  std::string emoji;
  // 80 four-byte emoji make 320 bytes, so the base is cut while ".png" stays after the tail.
  for (int i = 0; i < 80; ++i) emoji += "\xF0\x9F\x98\x80";
  std::string e = conflictedCopyName(emoji + ".png", std::nullopt, may1, {});
  EXPECT_LE(e.size(), 255u);
  EXPECT_TRUE(e.ends_with(").png"));
}

TEST_F(ConflictedCopyNameTest, TailOfAtLeast256BytesStandsAlone) {
  // An extension of 261 bytes already exceeds 255, so the base is dropped entirely and the result,
  // tail plus extension, stays over the limit.
  std::string ext = "." + std::string(260, 'e');
  std::string result = conflictedCopyName("base" + ext, std::nullopt, may1, {});
  EXPECT_EQ(result, " (conflicted copy 2024-05-01)" + ext);
  EXPECT_GT(result.size(), 255u);
}

}  // namespace
}  // namespace varnel
