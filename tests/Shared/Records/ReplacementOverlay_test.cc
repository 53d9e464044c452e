/*
 * Exercises an overlay of half-open dirty byte ranges over a source file. Insertion keeps the
 * ranges sorted and merged, and truncation clips them and lowers the count of source bytes still
 * valid. cleanRanges lists the gaps that can still be read from the source. Table cases pin each
 * edge, and a randomized test checks insertion against a per-byte model and round-trips the
 * compact JSON coding.
 */
#include "Shared/Records/ReplacementOverlay.h"

#include <gtest/gtest.h>

#include <random>

#include "tests/Shared/Base/TestSeed.h"

namespace varnel {
namespace {

using Ranges = std::vector<ByteRange>;

// Ranges are half-open, so an empty or inverted range changes nothing and touching ranges merge.
// {1,7} over {0,2},{4,5},{7,8} yields {0,8}, while {3,7} between {0,2} and {8,9} stays apart
// because 2 < 3 and 7 < 8.
TEST(ReplacementOverlay, InsertDirtyRange) {
  struct Case {
    const char* what;
    Ranges before;
    ByteRange insert;
    Ranges after;
  };
  const std::vector<Case> cases = {
      {"into empty", {}, {3, 7}, {{3, 7}}},
      {"empty range", {{0, 2}}, {5, 5}, {{0, 2}}},
      {"inverted range", {{0, 2}}, {7, 5}, {{0, 2}}},
      {"touching on the right", {{0, 5}}, {5, 10}, {{0, 10}}},
      {"touching on the left", {{5, 10}}, {0, 5}, {{0, 10}}},
      {"between, not touching", {{0, 2}, {8, 9}}, {3, 7}, {{0, 2}, {3, 7}, {8, 9}}},
      {"bridging several", {{0, 2}, {4, 5}, {7, 8}, {20, 30}}, {1, 7}, {{0, 8}, {20, 30}}},
      {"inside one", {{0, 10}}, {2, 3}, {{0, 10}}},
      {"after all", {{0, 1}}, {5, 6}, {{0, 1}, {5, 6}}},
      {"before all", {{5, 6}}, {0, 1}, {{0, 1}, {5, 6}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ReplacementOverlay o{"v", 100, 100, c.before};
    o.insertDirtyRange(c.insert);
    EXPECT_EQ(o.dirtyRanges, c.after);
  }
}

// Truncating to 25 clips {20,30} to {20,25}, and truncating to 20 drops it entirely. Growing to
// 500 leaves the valid count at 100, and the source size never changes.
TEST(ReplacementOverlay, Truncate) {
  struct Case {
    const char* what;
    std::int64_t size;
    std::int64_t valid;
    Ranges after;
  };
  const Ranges before = {{0, 10}, {20, 30}};
  const std::vector<Case> cases = {
      {"to zero", 0, 0, {}},
      {"inside a range", 25, 25, {{0, 10}, {20, 25}}},
      {"at a range's start", 20, 20, {{0, 10}}},
      {"growing changes nothing", 500, 100, {{0, 10}, {20, 30}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ReplacementOverlay o{"v", 100, 100, before};
    o.truncate(c.size);
    EXPECT_EQ(o.sourceValidBytes, c.valid);
    EXPECT_EQ(o.sourceSizeBytes, 100);
    EXPECT_EQ(o.dirtyRanges, c.after);
  }
}

TEST(ReplacementOverlay, CleanRanges) {
  struct Case {
    const char* what;
    std::int64_t from, to, size;
    Ranges dirty;
    Ranges clean;
  };
  // In the worked example the bound is the smaller of 100 and 80, so the clean gaps are {0,10} and
  // {20,30}. A negative start counts from 0, and a size at or below the start leaves nothing
  // clean.
  const std::vector<Case> cases = {
      {"worked example", 0, 100, 80, {{10, 20}, {30, 90}}, {{0, 10}, {20, 30}}},
      {"negative from", -5, 10, 100, {}, {{0, 10}}},
      {"size at from", 10, 20, 10, {}, {}},
      {"size below from", 10, 20, 5, {}, {}},
      {"no dirty ranges", 3, 50, 40, {}, {{3, 40}}},
      {"dirty starts at the upper bound", 0, 10, 100, {{10, 20}}, {{0, 10}}},
      {"dirty ends at the cursor", 10, 20, 100, {{0, 10}}, {{10, 20}}},
      {"fully dirty", 0, 10, 100, {{0, 50}}, {}},
      {"dirty reaching the bound", 0, 10, 100, {{5, 10}}, {{0, 5}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ReplacementOverlay::cleanRanges(c.from, c.to, c.size, c.dirty), c.clean);
  }
}

// After the truncation only 40 source bytes stay valid, so the clean part ends at 40 even over 0
// to 100.
TEST(ReplacementOverlay, TruncatedThenGrownBytesComeFromTheStagingFile) {
  ReplacementOverlay o = ReplacementOverlay::over("v", 100);
  o.truncate(40);
  // The file grows back to 100: everything from 40 on is the staging file's.
  EXPECT_EQ(ReplacementOverlay::cleanRanges(0, 100, o.sourceValidBytes, o.dirtyRanges),
            (Ranges{{0, 40}}));
}

// Decoding accepts extra whitespace. Anything other than an array of integer pairs, including
// fractions, strings, null entries and a number too large for 64 bits, gives nullopt.
TEST(ReplacementOverlay, DirtyRangesCoding) {
  EXPECT_EQ(ReplacementOverlay::encodeDirtyRanges({{0, 4096}, {10000, 10001}}),
            "[[0,4096],[10000,10001]]");
  EXPECT_EQ(ReplacementOverlay::encodeDirtyRanges({}), "[]");
  EXPECT_EQ(ReplacementOverlay::decodeDirtyRanges("[]"), Ranges{});
  EXPECT_EQ(ReplacementOverlay::decodeDirtyRanges(" [ [1 , 2] ] "), (Ranges{{1, 2}}));
  for (const char* bad : {"[[1,2,3]]", "[[1]]", "[1,2]", "{}", "not json", "[[1,\"2\"]]",
                          "[[1,2],null]", "[[1.5,2]]", "", "[[1,99999999999999999999]]"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(ReplacementOverlay::decodeDirtyRanges(bad), std::nullopt);
  }
  // Stored as-is: no order or overlap check on decode.
  EXPECT_EQ(ReplacementOverlay::decodeDirtyRanges("[[5,1],[0,9]]"), (Ranges{{5, 1}, {0, 9}}));
}

// Each round draws 20 ranges with ends below 1000. An inverted pair changes neither the overlay
// nor the model, so the two stay comparable.
TEST(ReplacementOverlay, RandomInsertionsKeepTheInvariantAndRoundTrip) {
  std::mt19937 rng(testing::testSeed(7));
  for (int round = 0; round < 200; ++round) {
    ReplacementOverlay o = ReplacementOverlay::over("v", 1000);
    std::vector<bool> model(1000, false);
    for (int i = 0; i < 20; ++i) {
      std::int64_t a = rng() % 1000, b = rng() % 1000;
      o.insertDirtyRange({a, b});
      for (std::int64_t x = a; x < b; ++x) model[static_cast<size_t>(x)] = true;
    }
    // The check is strictly less-than: touching ranges would have merged, so consecutive ranges
    // must leave a gap.
    for (size_t i = 1; i < o.dirtyRanges.size(); ++i) {
      ASSERT_LT(o.dirtyRanges[i - 1].end, o.dirtyRanges[i].start);
    }
    std::vector<bool> covered(1000, false);
    for (const ByteRange& r : o.dirtyRanges) {
      ASSERT_LT(r.start, r.end);
      for (std::int64_t x = r.start; x < r.end; ++x) covered[static_cast<size_t>(x)] = true;
    }
    ASSERT_EQ(covered, model);
    ASSERT_EQ(
        ReplacementOverlay::decodeDirtyRanges(ReplacementOverlay::encodeDirtyRanges(o.dirtyRanges)),
        o.dirtyRanges);
  }
}

}  // namespace
}  // namespace varnel
