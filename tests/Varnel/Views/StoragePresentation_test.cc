/*
 * Checks the view helpers that turn model values into text, symbol names and colours: status kinds
 * to symbols and tints, byte counts to short labels, and counts to noun phrases. Only the colour
 * test calls viewTestApp first; the others call plain functions.
 */
#include "Varnel/Views/StoragePresentation.h"

#include <gtest/gtest.h>

#include "ViewTestApp.h"

namespace varnel::view_test {
namespace {

using Kind = AppModel::StatusKind;

TEST(StoragePresentation, EveryStatusKindHasItsSymbol) {
  // needsApproval and refreshFailed share one warning symbol.
  const std::vector<std::pair<Kind, std::string>> table = {
      {Kind::signedOut, "person.crop.circle.badge.questionmark"},
      {Kind::needsApproval, "exclamationmark.triangle.fill"},
      {Kind::refreshFailed, "exclamationmark.triangle.fill"},
      {Kind::offline, "wifi.slash"},
      {Kind::stale, "clock.badge.exclamationmark"},
      {Kind::checking, "arrow.trianglehead.2.clockwise"},
      {Kind::needsAttention, "exclamationmark.circle.fill"},
      {Kind::uploading, "arrow.up.circle.fill"},
      {Kind::noDrivesConnected, "externaldrive"},
      {Kind::healthy, "checkmark.circle.fill"},
  };
  for (const auto& [kind, symbol] : table) {
    EXPECT_EQ(statusSymbolName(kind), symbol) << static_cast<int>(kind);
  }
}

TEST(StoragePresentation, HeaderTintsFollowWhatTheKindWaitsOn) {
  viewTestApp();
  const QPalette palette;
  // The four kinds that wait on something share orange. checking follows the palette's highlight,
  // and signedOut follows its secondary text colour.
  for (Kind kind : {Kind::needsApproval, Kind::refreshFailed, Kind::offline, Kind::stale}) {
    EXPECT_EQ(statusSymbolColor(kind, palette), orangeColor());
  }
  EXPECT_EQ(statusSymbolColor(Kind::needsAttention, palette), redColor());
  EXPECT_EQ(statusSymbolColor(Kind::checking, palette), palette.color(QPalette::Highlight));
  EXPECT_EQ(statusSymbolColor(Kind::signedOut, palette), secondaryTextColor(palette));
}

TEST(StoragePresentation, ByteCountsReadLikeAFileManagers) {
  // Decimal units, with KB rounded to whole numbers: 1499 gives 1 KB and 1500 gives 2 KB. 999,999
  // rounds up to 1 MB, not 1000 KB. Larger units keep up to two decimals and drop trailing zeros
  // (1,234,567,890 gives 1.23 GB; 2,000,000 gives 2 MB). Zero reads "Zero KB".
  const std::vector<std::pair<std::int64_t, QString>> cases = {
      {0, "Zero KB"},
      {1, "1 byte"},
      {999, "999 bytes"},
      {1000, "1 KB"},
      {1499, "1 KB"},
      {1500, "2 KB"},
      {999'499, "999 KB"},
      {999'999, "1 MB"},
      {1'500'000, "1.5 MB"},
      {2'000'000, "2 MB"},
      {20'000'000'000, "20 GB"},
      {1'234'567'890, "1.23 GB"},
      {4'200'000'000'000, "4.2 TB"},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(byteCountLabel(bytes), text) << bytes;
  }
}

TEST(StoragePresentation, CountedNounsTakeThePluralUnlessOne) {
  // Zero takes the plural, just like three.
  EXPECT_EQ(countedNoun(0, "file"), "0 files");
  EXPECT_EQ(countedNoun(1, "file"), "1 file");
  EXPECT_EQ(countedNoun(3, "item"), "3 items");
}

}  // namespace
}  // namespace varnel::view_test
