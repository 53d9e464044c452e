/*
 * Tests three small row pieces. MountRow::rows keeps the Drives in the order given, then adds one
 * row per unauthorized folder, with "unauthorized-" before the folder name as its id.
 * addSeparatedRows puts dividers only between rows. The Beta badge reads "Beta". The widget tests
 * call viewTestApp first, so an application exists before any widget is made.
 */
#include <gtest/gtest.h>

#include <QFrame>
#include <QVBoxLayout>

#include "Varnel/Views/BetaTag.h"
#include "Varnel/Views/MountRow.h"
#include "Varnel/Views/SeparatedRows.h"
#include "ViewFixture.h"

namespace varnel::view_test {
namespace {

TEST(MountRows, DrivesThenFoldersAsGiven) {
  EXPECT_TRUE(MountRow::rows({}, {}).empty());
  const std::vector<MountRow> rows =
      MountRow::rows({sampleDrive("d2", "B"), sampleDrive("d1", "A")}, {"Old", "Older (Proxies)"});
  std::vector<std::string> ids;
  for (const MountRow& row : rows) ids.push_back(row.id());
  EXPECT_EQ(ids, (std::vector<std::string>{"d2", "d1", "unauthorized-Old",
                                           "unauthorized-Older (Proxies)"}));
  // rows[1] is the Drive "d1", so drive() holds a value; rows[3] is the second folder row.
  EXPECT_TRUE(rows[1].drive());
  EXPECT_EQ(rows[3].unauthorized()->mountName, "Older (Proxies)");
}

TEST(SeparatedRowsLayout, ADividerBetweenConsecutiveRowsOnly) {
  viewTestApp();
  // Zero, one and three rows cover the no-divider cases and the case with several dividers.
  for (std::size_t count : {0u, 1u, 3u}) {
    QWidget holder;
    auto* layout = new QVBoxLayout(&holder);
    std::vector<std::string> items(count, "row");
    addSeparatedRows(layout, items, [&](const std::string& text) {
      return new QLabel(QString::fromStdString(text), &holder);
    });
    EXPECT_EQ(holder.findChildren<QLabel*>().size(), static_cast<qsizetype>(count));
    // A QLabel is a QFrame, so the frame count includes the labels; with them taken away only the
    // dividers are left, e.g. 3 rows leave 2.
    EXPECT_EQ(holder.findChildren<QFrame*>().size() - holder.findChildren<QLabel*>().size(),
              static_cast<qsizetype>(count == 0 ? 0 : count - 1));
  }
}

TEST(BetaTagBadge, ReadsBeta) {
  viewTestApp();
  BetaTag tag;
  tag.show();
  EXPECT_EQ(tag.text().toStdString(), "Beta");
  // A hint wider than the text's own advance shows the badge draws padding around the word.
  EXPECT_GT(tag.sizeHint().width(), tag.fontMetrics().horizontalAdvance("Beta"));
}

}  // namespace
}  // namespace varnel::view_test
