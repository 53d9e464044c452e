/*
 * Checks UpdateFeed::parse, which turns the feed's JSON object into an UpdateItem, and
 * UpdateFeed::compareVersions, which orders build strings. The feed() helper builds one valid
 * object and appends overrides as extra keys, so a case replaces a field by repeating its key; the
 * cases rely on that later key taking effect. Every refusal must be an UpdateError with
 * feedFailed.
 */
#include "platform/updates/UpdateFeed.h"

#include <gtest/gtest.h>

#include "platform/updates/UpdateError.h"

namespace varnel {
namespace {

// A well-formed lower-case digest; it is never checked against any bytes here.
const std::string kHash(64, 'a');

// overrides must start with a comma; the closing brace is added after it.
std::string feed(const std::string& overrides) {
  std::string base = R"({"version":"1.4.0","build":"140","url":"https://example.com/v.tar.gz",)"
                     R"("length":10,"sha256":")" +
                     kHash + R"(","edSignature":"c2ln")";
  return base + overrides + "}";
}

TEST(UpdateFeedTest, ReadsEveryFieldAndIgnoresUnknownKeys) {
  UpdateItem item = UpdateFeed::parse(feed(R"(,"notes":"new things")"));
  EXPECT_EQ(item.displayVersionString, "1.4.0");
  EXPECT_EQ(item.versionString, "140");
  EXPECT_EQ(item.archiveURL, "https://example.com/v.tar.gz");
  EXPECT_EQ(item.length, 10u);
  EXPECT_EQ(item.sha256, kHash);
  EXPECT_EQ(item.edSignature, "c2ln");
  // Upper-case hex is the same digest.
  EXPECT_EQ(UpdateFeed::parse(feed(R"(,"sha256":")" + std::string(64, 'A') + "\"")).sha256, kHash);
}

TEST(UpdateFeedTest, RefusesWhatCannotBeTrusted) {
  struct Case {
    const char* what;
    std::string json;
  };
  // The last case writes its object out in full because feed() always includes edSignature.
  const std::vector<Case> cases = {
      {"not JSON", "{"},
      {"an array", "[]"},
      {"plain http", feed(R"(,"url":"http://example.com/v.tar.gz")")},
      {"a file URL", feed(R"(,"url":"file:///etc/passwd")")},
      {"zero length", feed(R"(,"length":0)")},
      {"negative length", feed(R"(,"length":-5)")},
      {"length as text", feed(R"(,"length":"10")")},
      {"short hash", feed(R"(,"sha256":"abcd")")},
      {"hash not hex", feed(R"(,"sha256":")" + std::string(64, 'g') + "\"")},
      {"empty build", feed(R"(,"build":"")")},
      {"no signature",
       R"({"version":"1","build":"2","url":"https://e/x","length":1,"sha256":")" + kHash + "\"}"},
  };
  for (const Case& c : cases) {
    try {
      UpdateFeed::parse(c.json);
      ADD_FAILURE() << c.what << " was accepted";
    } catch (const UpdateError& error) {
      EXPECT_EQ(error.code(), UpdateError::feedFailed) << c.what;
    }
  }
}

TEST(UpdateFeedTest, ComparesBuildsByTheirNumbers) {
  struct Case {
    const char* a;
    const char* b;
    int sign;
  };
  const Case cases[] = {
      {"10", "9", 1},     {"1.2", "1.2.0", 0}, {"1.2.1", "1.2", 1},
      {"1.10", "1.9", 1}, {"007", "7", 0},     {"2", "10", -1},
      {"1.0b", "1.0", 1}, {"1.a", "1.5", 1},   {"99999999999999999999", "1", 1},
  };
  for (const Case& c : cases) {
    const int result = UpdateFeed::compareVersions(c.a, c.b);
    // Only the sign of the result is specified, so it is reduced to -1, 0 or 1, and checking the
    // reverse order shows the comparison is antisymmetric. For example, 1.10 must exceed 1.9 and
    // 1.2 must equal 1.2.0. The value 99999999999999999999 does not fit in 64 bits, yet it must
    // still compare above 1.
    EXPECT_EQ((result > 0) - (result < 0), c.sign) << c.a << " vs " << c.b;
    const int reverse = UpdateFeed::compareVersions(c.b, c.a);
    EXPECT_EQ((reverse > 0) - (reverse < 0), -c.sign) << c.b << " vs " << c.a;
  }
}

}  // namespace
}  // namespace varnel
