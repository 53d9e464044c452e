/*
 * Checks the row for a folder that is no longer authorized but still mounted: it shows the
 * folder's name and that status and can be screenshotted. Its Turn Off button is disabled while
 * the model counts any active operation, and clicking it starts one disconnectMount operation.
 */
#include "Varnel/Views/UnauthorizedMountRow.h"

#include <gtest/gtest.h>

#include <QPushButton>

#include "ModelViewFixture.h"

namespace varnel::view_test {
namespace {

using UnauthorizedMountRowTest = ModelViewFixture;

TEST_F(UnauthorizedMountRowTest, TurnOffTurnsTheFolderOffAndWaitsForOtherWork) {
  makeModel();
  auto& row = keep(std::make_unique<UnauthorizedMountRow>(model(), "Old Team"));
  row.resize(480, row.sizeHint().height());
  row.show();
  settle();
  EXPECT_TRUE(showsText(row, "Old Team"));
  EXPECT_TRUE(showsText(row, "No longer authorized · still mounted"));
  EXPECT_FALSE(saveScreenshot(row, "unauthorized-mount-row").empty());

  // Any operation under way holds it back, also one of another Drive.
  model().setActiveOperations(1);
  EXPECT_FALSE(row.turnOffButton().isEnabled());
  model().setActiveOperations(0);
  ASSERT_TRUE(row.turnOffButton().isEnabled());

  row.turnOffButton().click();
  EXPECT_TRUE(pump([&] { return started("disconnectMount") == 1; }));
}

}  // namespace
}  // namespace varnel::view_test
