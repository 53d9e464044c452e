#include "Shared/Support/SyncPoint.h"

#include <gtest/gtest.h>

#include <thread>

namespace varnel {
namespace {

// A point is skipped on one load while no hook is set anywhere, and a hook set
// for any point makes every point look its name up again.
TEST(SyncPoint, HooksRunOnlyWhileSetAndTheFastPathFollowsThem) {
  SyncPoint& points = SyncPoint::instance();
  points.clearAll();
  EXPECT_FALSE(SyncPoint::armed());

  int first = 0;
  int second = 0;
  points.setCallback("SyncPointTest::first", [&] { ++first; });
  points.setCallback("SyncPointTest::second", [&] { ++second; });
  EXPECT_TRUE(SyncPoint::armed());
  std::thread([] {
    TEST_SYNC_POINT("SyncPointTest::first");
    TEST_SYNC_POINT("SyncPointTest::second");
    TEST_SYNC_POINT("SyncPointTest::unset");
  }).join();
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);

  points.clearCallback("SyncPointTest::first");
  EXPECT_TRUE(SyncPoint::armed()) << "another hook is still set";
  TEST_SYNC_POINT("SyncPointTest::first");
  TEST_SYNC_POINT("SyncPointTest::second");
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 2);

  points.clearCallback("SyncPointTest::second");
  EXPECT_FALSE(SyncPoint::armed());
  TEST_SYNC_POINT("SyncPointTest::second");
  EXPECT_EQ(second, 2);

  points.setCallback("SyncPointTest::first", [&] { ++first; });
  points.clearAll();
  EXPECT_FALSE(SyncPoint::armed());
  TEST_SYNC_POINT("SyncPointTest::first");
  EXPECT_EQ(first, 1);
}

}  // namespace
}  // namespace varnel
