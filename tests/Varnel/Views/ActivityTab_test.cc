#include "Varnel/Views/ActivityTab.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalSpy>
#include <QTest>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>

#include "Varnel/Views/ContentView.h"
#include "Varnel/Views/ElidedLabel.h"
#include "Varnel/Views/ModelRowList.h"
#include "ViewFixture.h"

namespace varnel::view_test {
namespace {

class ActivityTabTest : public ViewFixture {
 protected:
  void SetUp() override {
    ViewFixture::SetUp();
    model().setHasCredentials(true);
    model().setDrives(
        {sampleDrive("d1", "Studio"), sampleDrive("d2", "Archive", DrivePermission::view)});
  }
  StorageProblem problem(std::string id, StorageProblem::Cause cause) {
    StorageProblem p;
    p.id = std::move(id);
    p.driveId = "d1";
    p.name = "cut.mov";
    p.cause = cause;
    p.kind = PendingOperationKind::replaceContent;
    p.nextAttemptAt = model().clock().now().adding(120);
    return p;
  }
  // An upload of Studio's, 40% sent.
  static ActiveTransfer uploadInFlight() {
    ActiveTransfer upload;
    upload.id = "op9";
    upload.driveId = "d1";
    upload.name = "render.mov";
    upload.state = ActiveTransfer::State::uploading;
    upload.isInFlight = true;
    upload.uploadedBytes = 400'000;
    upload.totalBytes = 1'000'000;
    return upload;
  }
  ActivityEvent trashed(std::string id, std::string driveId, std::string nodeId) {
    ActivityEvent e;
    e.id = std::move(id);
    e.kind = ActivityKind::trashed;
    e.driveId = std::move(driveId);
    e.nodeId = std::move(nodeId);
    e.name = "old cut.mov";
    e.timestamp = model().clock().now().adding(-3600);
    return e;
  }
  StorageNode trashedNode(std::string id, std::string driveId) {
    StorageNode node;
    node.id = std::move(id);
    node.driveId = std::move(driveId);
    node.name = "old cut.mov";
    node.deleted = true;
    return node;
  }
  QWidget* row(QWidget& tab, const std::string& id) { return find(tab, id); }

  // How many pixel rows of `area` of `image` the ink spans, from its first
  // row with a pixel `inked` to its last.
  template <typename Inked>
  static int inkHeight(const QImage& image, const QRect& area, Inked inked) {
    int top = -1;
    int bottom = -1;
    for (int y = area.top(); y <= area.bottom(); ++y) {
      for (int x = area.left(); x <= area.right(); ++x) {
        if (!inked(image.pixelColor(x, y))) continue;
        if (top < 0) top = y;
        bottom = y;
        break;
      }
    }
    return top < 0 ? 0 : bottom - top + 1;
  }
  QPushButton* rowButton(QWidget& tab, const std::string& id, const std::string& name) {
    QWidget* r = row(tab, id);
    return r ? r->findChild<QPushButton*>(QString::fromStdString(name)) : nullptr;
  }
};

TEST_F(ActivityTabTest, NothingYet) {
  ActivityTab tab(model());
  present(tab);
  EXPECT_TRUE(showsText(tab, "Nothing has happened yet."));
  EXPECT_FALSE(has(tab, "needs-you"));
  EXPECT_FALSE(has(tab, "offline-banner"));
  EXPECT_FALSE(has(tab, "problem-badge"));
  EXPECT_FALSE(tab.filter());
  saveScreenshot(tab, "activity-tab-empty");
}

TEST_F(ActivityTabTest, AProblemRowWithTryAgain) {
  // The badge counts every problem; only storage-full and no-write-access
  // ones make rows, and only storage-full ones can be tried again.
  model().setProblems({problem("full", StorageProblem::Cause::storageFull),
                       problem("denied", StorageProblem::Cause::noWriteAccess),
                       problem("later", StorageProblem::Cause::temporary)});
  ActivityTab tab(model());
  present(tab);
  EXPECT_EQ(find<QLabel>(tab, "problem-badge")->text().toStdString(), "3");
  EXPECT_TRUE(showsText(tab, "Needs you"));
  EXPECT_TRUE(showsText(tab, "Storage full — upload paused: cut.mov"));
  EXPECT_TRUE(showsText(tab, "Could not save cut.mov"));
  // Only problem rows: the empty text follows them.
  EXPECT_TRUE(showsText(tab, "Nothing has happened yet."));
  ASSERT_TRUE(rowButton(tab, "problem-full", "try-again"));
  EXPECT_FALSE(rowButton(tab, "problem-denied", "try-again"));
  EXPECT_FALSE(has(tab, "problem-later"));
  EXPECT_EQ(row(tab, "problem-full")->findChild<QLabel*>("time")->text().toStdString(), "now");
  saveScreenshot(tab, "activity-tab-problem-try-again");

  model().setActiveOperations(1);
  settle();
  EXPECT_FALSE(rowButton(tab, "problem-full", "try-again")->isEnabled());
  model().setActiveOperations(0);
  settle();
  ASSERT_TRUE(rowButton(tab, "problem-full", "try-again")->isEnabled());
  // Try Again asks the replica to resume the operation, then reads the
  // problems again (none in this replica) or says why it could not.
  const std::vector<StorageProblem> problems = model().problems();
  QTest::mouseClick(rowButton(tab, "problem-full", "try-again"), Qt::LeftButton);
  EXPECT_TRUE(pump([&] { return model().problems() != problems || model().actionAlert(); }))
      << "Try Again reached no model operation";
  model().setProblems(problems);
  settle();

  // The filter: "Transfers" never shows the problems; "Problems" shows
  // them and the empty text.
  tab.setFilter(ActivityItem::Category::transfers);
  settle();
  EXPECT_FALSE(has(tab, "needs-you"));
  EXPECT_FALSE(has(tab, "problem-full"));
  QTest::mouseClick(find<QAbstractButton>(tab, "filter-Problems"), Qt::LeftButton);
  settle();
  EXPECT_EQ(tab.filter(), ActivityItem::Category::problems);
  EXPECT_TRUE(has(tab, "problem-full"));
  EXPECT_TRUE(showsText(tab, "Nothing has happened yet."));
}

TEST_F(ActivityTabTest, OfflineBannerCountsUploads) {
  struct Case {
    std::int64_t uploads;
    std::string line;
  };
  const std::vector<Case> cases = {
      {1, "1 upload will resume when the connection returns."},
      {3, "3 uploads will resume when the connection returns."},
      {0, "Changes will be sent when the connection returns."},
  };
  model().setIsOffline(true);
  model().setTransfers({uploadInFlight()});
  ActivityTab tab(model());
  present(tab);
  for (const Case& c : cases) {
    model().setActiveUploadCount(c.uploads);
    settle();
    EXPECT_TRUE(showsText(tab, "Offline"));
    EXPECT_EQ(find<QLabel>(tab, "offline-detail")->text().toStdString(), c.line);
  }
  // An upload in flight shows its progress in place of its symbol.
  EXPECT_TRUE(row(tab, "transfer-op9")->findChild<QProgressBar*>("progress"));
  EXPECT_FALSE(row(tab, "transfer-op9")->findChild<QLabel*>("symbol"));
  saveScreenshot(tab, "activity-tab-offline");
  model().setIsOffline(false);
  settle();
  EXPECT_FALSE(has(tab, "offline-banner"));
}

TEST_F(ActivityTabTest, ARestorableTrashedItem) {
  model().setTrashedNodes({trashedNode("n1", "d1"), trashedNode("n2", "d2")});
  ActivityEvent connected;
  connected.id = "c1";
  connected.kind = ActivityKind::driveConnected;
  connected.driveId = "d1";
  connected.count = 12;
  connected.timestamp = model().clock().now().adding(-7200);
  ActivityEvent unsent;
  unsent.id = "u1";
  unsent.kind = ActivityKind::unsent;
  unsent.driveId = "d1";
  unsent.name = "notes (unsent).txt";
  unsent.detail = "notes.txt";
  unsent.timestamp = model().clock().now().adding(-60);
  model().setActivity({unsent, trashed("t1", "d1", "n1"), trashed("t2", "d2", "n2"), connected});
  ActivityTab tab(model());
  present(tab);
  EXPECT_TRUE(showsText(tab, "Connected Studio"));
  EXPECT_TRUE(showsText(tab, "12 items"));
  EXPECT_EQ(row(tab, "activity-c1")->findChild<QLabel*>("time")->text().toStdString(),
            "2 hours ago");
  // Restore: enabled on a writable Drive, shown but disabled on a
  // read-only one.
  QPushButton* restore = rowButton(tab, "activity-t1", "restore");
  ASSERT_TRUE(restore);
  EXPECT_TRUE(restore->isEnabled());
  ASSERT_TRUE(rowButton(tab, "activity-t2", "restore"));
  EXPECT_FALSE(rowButton(tab, "activity-t2", "restore")->isEnabled());
  EXPECT_TRUE(rowButton(tab, "activity-u1", "show-in-folder"));
  saveScreenshot(tab, "activity-tab-restorable");

  QTest::mouseClick(rowButton(tab, "activity-u1", "show-in-folder"), Qt::LeftButton);
  // The kept file is not there: its folder is opened instead.
  ASSERT_FALSE(shownInFileManager().empty()) << "Show in Folder showed nothing";
  EXPECT_EQ(shownInFileManager().back().filename(), "Unsent Changes");
  QTest::mouseClick(find<QPushButton>(tab, "export-diagnostics"), Qt::LeftButton);
  EXPECT_TRUE(pump([&] { return !savePrompts().empty(); })) << "Export asked for no file";
  EXPECT_EQ(savePrompts(), std::vector<std::string>{"Varnel Diagnostics.txt"});

  // While an operation runs Restore waits; once the node is back it has
  // no Restore at all.
  model().setActiveOperations(1);
  settle();
  EXPECT_FALSE(rowButton(tab, "activity-t1", "restore")->isEnabled());
  model().setActiveOperations(0);
  model().setTrashedNodes({trashedNode("n2", "d2")});
  settle();
  EXPECT_FALSE(rowButton(tab, "activity-t1", "restore"));

  // Last, as its refresh replaces what this test set: Restore asks the
  // replica off the GUI thread and, accepted or refused, logs.
  model().setTrashedNodes({trashedNode("n1", "d1"), trashedNode("n2", "d2")});
  settle();
  ASSERT_TRUE(rowButton(tab, "activity-t1", "restore"));
  QTest::mouseClick(rowButton(tab, "activity-t1", "restore"), Qt::LeftButton);
  EXPECT_TRUE(pump([&] { return logged("restore_") > 0; })) << "Restore reached no model operation";
}

// A list longer than the window scrolls; every row keeps its whole height,
// its texts and its icon, as in a short list. Rows that wrap (the problems)
// make the list's height depend on its width, which a list of one-line
// rows does not: both are drawn.
TEST_F(ActivityTabTest, ALongListDrawsEveryRowWhole) {
  finishSetup(model());
  struct Case {
    std::string name;
    std::vector<StorageProblem> problems;
  };
  const std::vector<Case> cases = {
      {"one-line-rows", {}},
      {"problems-first",
       {problem("full", StorageProblem::Cause::storageFull),
        problem("denied", StorageProblem::Cause::noWriteAccess)}},
  };
  const std::vector<ActivityKind> kinds = {ActivityKind::uploaded,    ActivityKind::folderCreated,
                                           ActivityKind::remoteAdded, ActivityKind::trashed,
                                           ActivityKind::renamed,     ActivityKind::remoteUpdated};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model().setProblems({});
    model().setTransfers({});
    model().setActivity({});
    TabSelection selection;
    selection.setTab(MainWindowTab::activity);
    ContentView window(model(), selection);
    present(window);
    // The Drive load the window starts on show finds no credentials: past
    // it, setup is made done again.
    ASSERT_TRUE(pump([&] { return model().activeOperations() == 0; }));
    finishSetup(model());
    settle();
    auto* tab = qobject_cast<ActivityTab*>(window.currentView());
    ASSERT_TRUE(tab);

    // The rows arrive while the tab is shown, as a pass reads them.
    std::vector<ActivityEvent> events;
    const int eventCount = 60 - 1 - static_cast<int>(c.problems.size());
    for (int i = 0; i < eventCount; ++i) {
      ActivityEvent e;
      e.id = "e" + std::to_string(i);
      e.kind = kinds[static_cast<std::size_t>(i) % kinds.size()];
      e.driveId = i % 2 == 0 ? "d1" : "d2";
      // Some titles as long as the row has room for.
      e.name =
          "shot " + std::to_string(i) + (i % 6 < 3 ? ", harbour at dusk, take two" : "") + ".mov";
      e.detail = "take " + std::to_string(i) + ".mov";
      e.sizeBytes = 1'000'000 + i;
      e.timestamp = model().clock().now().adding(-60.0 * (i + 1));
      events.push_back(std::move(e));
    }
    model().setProblems(c.problems);
    model().setTransfers({uploadInFlight()});
    model().setActivity(events);
    settle();
    // A minute on, every row's time text is drawn again.
    clock_->advance(std::chrono::seconds(60));
    settle();

    ModelRowList& rows = tab->rows();
    ASSERT_EQ(rows.count(), 60);
    QScrollArea* scroll = tab->findChild<QScrollArea*>();
    ASSERT_TRUE(scroll);
    QWidget* list = scroll->widget();
    ASSERT_GT(list->height(), scroll->viewport()->height()) << "the list fits: no test";
    saveScreenshot(window, "activity-tab-long-list-" + c.name);
    // Every row as drawn, also the ones scrolled out of sight.
    saveScreenshot(*list, "activity-list-" + c.name);
    const QImage drawn = list->grab().toImage();

    int titlesWithRoom = 0;
    for (int at = 0; at < rows.count(); ++at) {
      QWidget* row = rows.rowWidget(at);
      ASSERT_TRUE(row);
      SCOPED_TRACE(row->objectName().toStdString());
      const int needed =
          row->hasHeightForWidth() ? row->heightForWidth(row->width()) : row->sizeHint().height();
      EXPECT_GE(row->height(), needed);
      for (QLabel* label : row->findChildren<QLabel*>()) {
        SCOPED_TRACE(label->objectName().toStdString());
        EXPECT_TRUE(row->rect().contains(label->geometry())) << "the label leaves its row";
        const int labelNeeds = label->hasHeightForWidth() ? label->heightForWidth(label->width())
                                                          : label->sizeHint().height();
        EXPECT_GE(label->height(), labelNeeds) << "the label is cut";
      }
      // A title that fits the room its row leaves is shown whole. The
      // title asks for no width of its own: the room is what the row's
      // width leaves over what the row asks for.
      if (auto* title = row->findChild<ElidedLabel*>("title")) {
        const int textWidth = title->fontMetrics().horizontalAdvance(title->text());
        if (textWidth <= row->width() - row->sizeHint().width()) {
          ++titlesWithRoom;
          EXPECT_GE(title->contentsRect().width(), textWidth)
              << "\"" << title->text().toStdString() << "\" is elided";
        }
      }
      // The icon as drawn is as tall as the icon itself.
      if (auto* symbol = row->findChild<QLabel*>("symbol")) {
        const QImage icon = symbol->pixmap().toImage();
        const QColor background = drawn.pixelColor(row->mapTo(list, QPoint(2, row->height() / 2)));
        const QRect area(symbol->mapTo(list, QPoint(0, 0)), symbol->size());
        const int iconHeight =
            inkHeight(icon, icon.rect(), [](const QColor& pixel) { return pixel.alpha() > 128; });
        ASSERT_GT(iconHeight, 0);
        const int drawnHeight =
            inkHeight(drawn, area.intersected(drawn.rect()), [&](const QColor& pixel) {
              return std::abs(pixel.red() - background.red()) +
                         std::abs(pixel.green() - background.green()) +
                         std::abs(pixel.blue() - background.blue()) >
                     60;
            });
        EXPECT_GE(drawnHeight, iconHeight - 2) << "the icon is cut";
      }
    }
    EXPECT_GE(titlesWithRoom, 50) << "the rows leave their titles no room: no test";
  }
}

// An export to a place that cannot be written says so here, where its
// button is, and offers no button of its own (a Try Again would load the
// Drives): the export's button tries again, and a place that takes the
// file clears the alert.
TEST_F(ActivityTabTest, AnExportThatCannotBeWrittenSaysSoHere) {
  auto target = std::make_shared<std::filesystem::path>(dir_.path() / "missing" / "diag.txt");
  AppModel::Environment e = environment();
  e.chooseSaveLocation = [target](const std::string&) { return std::optional(*target); };
  model_ = std::make_unique<AppModel>(std::move(e));
  ActivityTab tab(model());
  present(tab);
  EXPECT_FALSE(has(tab, "alert-row"));
  QTest::mouseClick(find<QPushButton>(tab, "export-diagnostics"), Qt::LeftButton);
  ASSERT_TRUE(pump([&] { return showsText(tab, "Something went wrong exporting diagnostics"); }))
      << "the failed export showed nothing here";
  EXPECT_FALSE(has(tab, "alert-action"));
  saveScreenshot(tab, "activity-tab-export-failed");

  *target = dir_.path() / "diag.txt";
  QTest::mouseClick(find<QPushButton>(tab, "export-diagnostics"), Qt::LeftButton);
  ASSERT_TRUE(pump([&] { return logged("diagnostics_exported") > 0; }));
  settle();
  EXPECT_FALSE(has(tab, "alert-row"));
  EXPECT_TRUE(std::filesystem::exists(*target));
}

}  // namespace
}  // namespace varnel::view_test
