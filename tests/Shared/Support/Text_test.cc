/*
 * Checks the text helpers: conversion between composed and decomposed forms, canonical equality,
 * lowercasing that does not depend on the locale, grapheme cluster counts and boundaries, UTF-8
 * validity and whitespace trimming. The two spellings of the same word, one with a precomposed
 * letter and one with a combining mark, run through several of these tests.
 */
#include "Shared/Support/Text.h"

#include <gtest/gtest.h>

namespace varnel {
namespace {

const std::string kComposed = "caf\xC3\xA9";     // café with U+00E9
const std::string kDecomposed = "cafe\xCC\x81";  // café with e + U+0301

TEST(Text, NormalizationAndCanonicalEquivalence) {
  // Normalization works in both directions, so each constant is the other one's image.
  EXPECT_EQ(text::nfc(kDecomposed), kComposed);
  EXPECT_EQ(text::nfd(kComposed), kDecomposed);
  EXPECT_TRUE(text::canonicallyEqual(kComposed, kDecomposed));
  // A differing length or a missing accent is not canonically equal.
  EXPECT_FALSE(text::canonicallyEqual(kComposed, "cafe"));
  // Compatibility forms are not canonical: "ﬁ" is not "fi".
  EXPECT_FALSE(text::canonicallyEqual("\xEF\xAC\x81", "fi"));
}

TEST(Text, LowerCasingIsUnicodeAndLocaleIndependent) {
  EXPECT_EQ(text::lowercased("R\xC3\x89SUM\xC3\x89.TXT"), "r\xC3\xA9sum\xC3\xA9.txt");
  EXPECT_EQ(text::lowercased("I"), "i");  // never the Turkish dotless i
  EXPECT_EQ(text::lowercased("\xCE\xA3\xCE\x91"), "\xCF\x83\xCE\xB1");
}

TEST(Text, GraphemeClusters) {
  struct Case {
    std::string s;
    size_t count;
  };
  // kDecomposed counts 4 clusters, because the combining mark joins the e before it; the
  // boundaries run from 0 to the byte size, even for the empty string.
  const Case cases[] = {
      {"", 0},
      {"abc", 3},
      {kDecomposed, 4},
      {"\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB", 1},  // woman technologist (ZWJ sequence)
      {"\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA", 1},              // flag
      {"\r\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.s);
    EXPECT_EQ(text::graphemeCount(c.s), c.count);
    // front() and back() need at least one boundary, so an empty string must still return {0}.
    std::vector<size_t> b = text::graphemeBoundaries(c.s);
    EXPECT_EQ(b.front(), 0u);
    EXPECT_EQ(b.back(), c.s.size());
  }
}

TEST(Text, ValidityAndTrimming) {
  EXPECT_TRUE(text::isValidUTF8(kComposed));
  EXPECT_FALSE(text::isValidUTF8("\xC3"));
  EXPECT_FALSE(text::isValidUTF8("\xED\xA0\x80"));  // a surrogate
  // Multi-byte whitespace at either end is removed along with ASCII space, tab and newline, while
  // the inner space stays.
  EXPECT_EQ(text::trimmingWhitespace(" \t\xC2\xA0x y\n\xE2\x80\xA8"), "x y");
  // A string of nothing but spaces trims to empty.
  EXPECT_EQ(text::trimmingWhitespace("   "), "");
}

}  // namespace
}  // namespace varnel
