#include "Varnel/Views/SymbolIcon.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace varnel::view_test
