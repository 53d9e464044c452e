#include "Varnel/Views/SymbolIcon.h"

#include <gtest/gtest.h>

#include "Varnel/Views/StoragePresentation.h"
#include "ViewTestApp.h"

namespace varnel::view_test {
namespace {

// No desktop icon theme is installed on a build machine: every symbol the
// views name must still draw something.
TEST(SymbolIcon, EverySymbolDrawsWithoutATheme) {
  viewTestApp();
  for (const char* name : {"externaldrive.fill", "exclamationmark.triangle.fill", "arrow.clockwise",
                           "trash", "not-a-symbol"}) {
    const QIcon icon = symbolIcon(name);
    EXPECT_FALSE(icon.isNull()) << name;
    EXPECT_FALSE(icon.pixmap(16, 16).isNull()) << name;
  }
}

// A name missing from the table still draws, as a plain document: only the
// table tells that the views' symbols mean what they should.
TEST(SymbolIcon, EveryNameTheViewsUseHasAnIconOfItsMeaning) {
  using Kind = AppModel::StatusKind;
  for (Kind kind : {Kind::signedOut, Kind::needsApproval, Kind::refreshFailed, Kind::offline,
                    Kind::stale, Kind::checking, Kind::needsAttention, Kind::uploading,
                    Kind::noDrivesConnected, Kind::healthy}) {
    EXPECT_TRUE(hasSymbol(statusSymbolName(kind))) << statusSymbolName(kind);
  }
  // Setup stages, the tray window, Settings, rows and the activity feed.
  for (const char* name : {"folder.badge.questionmark",
                           "puzzlepiece.extension",
                           "externaldrive",
                           "externaldrive.fill",
                           "externaldrive.badge.xmark",
                           "externaldrive.badge.checkmark",
                           "gearshape",
                           "power",
                           "person.crop.circle.fill",
                           "film.stack",
                           "folder",
                           "wifi.slash",
                           "doc",
                           "doc.badge.ellipsis",
                           "clock",
                           "arrow.clockwise",
                           "arrow.up.circle",
                           "arrow.up.doc",
                           "folder.badge.plus",
                           "pencil",
                           "trash",
                           "arrow.uturn.backward",
                           "arrow.down.circle",
                           "tray.full",
                           "exclamationmark.circle.fill"}) {
    EXPECT_TRUE(hasSymbol(name)) << name;
  }
  EXPECT_FALSE(hasSymbol("not-a-symbol"));
}

}  // namespace
}  // namespace varnel::view_test
