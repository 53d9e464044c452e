/*
 * Checks Base64 round trips for inputs of every length modulo three, including NUL and high bytes,
 * then pins exact encodings and the rejection of malformed text.
 */
#include "Shared/Base/Base64.h"

#include <gtest/gtest.h>

#include <vector>

namespace varnel {
namespace {

TEST(Base64, RoundTripsEveryPaddingLength) {
  for (std::string s : std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar",
                                                std::string("\0\xff\x10", 3)}) {
    SCOPED_TRACE(s);
    EXPECT_EQ(base64::decode(base64::encode(s)), s);
  }
  EXPECT_EQ(base64::encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(base64::encode("fo"), "Zm8=");
}

TEST(Base64, RejectsMalformedText) {
  // Each input breaks one rule: missing fill, fill before data, too much fill, a character outside
  // the alphabet, or more text after a fill.
  for (const char* bad : {"Zm8", "Zm=8", "Z===", "Zm9v!mFy", "Zm8=Zm8=", "Zg==Zg=="}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(base64::decode(bad), std::nullopt);
  }
}

TEST(Base64, URLSafeFormHasNoPlusSlashOrFill) {
  EXPECT_EQ(base64::encode("\xfb\xff"), "+/8=");
  // The URL form replaces + and / with - and _ and drops the trailing fill, so two bytes give
  // three characters.
  EXPECT_EQ(base64::encodeURL("\xfb\xff"), "-_8");
  EXPECT_EQ(base64::encodeURL("foobar"), "Zm9vYmFy");
  EXPECT_EQ(base64::encodeURL(""), "");
}

}  // namespace
}  // namespace varnel
