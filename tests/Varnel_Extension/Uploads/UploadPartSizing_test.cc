// How a file is cut into parts and how many parts move at once.
#include <gtest/gtest.h>

#include "Shared/Replica/ReplicaStore.h"
#include "Varnel_Extension/Uploads/UploadCoordinator.h"
#include "tests/Shared/Replica/ReplicaTestSupport.h"

namespace varnel::upload_part_sizing_test {
namespace {

constexpr std::int64_t kMiB = 1048576;

class UnusedTransport : public StorageTransport {
 public:
  std::string send(std::string_view, std::string_view, std::optional<std::string>,
                   std::stop_token) override {
    ADD_FAILURE() << "sizing sends nothing";
    return {};
  }
};

// Each case gives the chosen part size, the file size and the part size expected. A file that fits
// in 10,000 parts keeps the chosen size, and an empty file keeps it too. One byte over 10,000
// parts of 16 MiB moves the size up by a whole MiB, to 17 MiB. For 100 GiB, 8 MiB parts would make
// 12,800 and 10 MiB parts 10,240, so 11 MiB is the first whole MiB that fits.
TEST(UploadPartSizing, AtMostTenThousandPartsInWholeMiB) {
  struct Case {
    std::int64_t chosen;
    std::int64_t fileSize;
    std::int64_t partSize;
  };
  const std::vector<Case> cases = {
      {16 * kMiB, 0, 16 * kMiB},
      {16 * kMiB, 10000 * 16 * kMiB, 16 * kMiB},
      {16 * kMiB, 10000 * 16 * kMiB + 1, 17 * kMiB},
      {8 * kMiB, 100LL * 1024 * kMiB, 11 * kMiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fileSize);
    EXPECT_EQ(UploadCoordinator::partSizeForFile(c.chosen, c.fileSize), c.partSize);
  }
  // 100 GiB in 11 MiB parts is 9,310 parts.
  EXPECT_EQ((100LL * 1024 * kMiB + 11 * kMiB - 1) / (11 * kMiB), 9310);
}

// Each pair is a part size and the number of transfers allowed at once: four up to 32 MiB, three
// at 33 MiB, two at 48 and 64 MiB, one from 128 MiB.
TEST(UploadPartSizing, TransfersAtOnceShrinkWithLargeParts) {
  const std::vector<std::pair<std::int64_t, int>> cases = {
      {8 * kMiB, 4},  {16 * kMiB, 4}, {32 * kMiB, 4},  {33 * kMiB, 3},
      {48 * kMiB, 2}, {64 * kMiB, 2}, {128 * kMiB, 1}, {200 * kMiB, 1},
  };
  for (const auto& [partSize, allowed] : cases) {
    SCOPED_TRACE(partSize);
    EXPECT_EQ(UploadCoordinator::transfersAllowed(partSize), allowed);
  }
}

class PreferredPartSize : public testing_support::ReplicaFixture {};

TEST_F(PreferredPartSize, FollowsAQuarterOfTheStoredThroughput) {
  UnusedTransport api;
  UploadCoordinator coordinator(api, store(), "org", nullptr, NetworkReadActivity::shared(),
                                std::make_shared<HttpSession>(), {});
  // The stored throughput at the boundary between 32 MiB and 64 MiB parts; the cases just above
  // and just below it check which side each falls on.
  const double limit64 = 64.0 * kMiB / 7.5;
  const std::vector<std::pair<std::optional<std::string>, std::int64_t>> cases = {
      {std::nullopt, 16 * kMiB},
      {"0", 16 * kMiB},
      {"-5", 16 * kMiB},
      {"not a number", 16 * kMiB},
      {std::to_string(limit64 * 1.001), 64 * kMiB},
      {std::to_string(limit64 * 0.999), 32 * kMiB},
      {"1000", 8 * kMiB},
  };
  for (const auto& [stored, partSize] : cases) {
    SCOPED_TRACE(stored.value_or("none"));
    // The row is removed before each case so that the value from the previous case does not carry
    // over; cases with no value then leave the key absent.
    sql().execute("DELETE FROM metadata WHERE key = 'uploadThroughputBytesPerSecond'");
    if (stored) setMeta("uploadThroughputBytesPerSecond", *stored);
    // A missing, zero, negative or unparsable value falls back to 16 MiB, and a very low
    // throughput gives the smallest size, 8 MiB.
    EXPECT_EQ(coordinator.preferredPartSize(), partSize);
  }
}

}  // namespace
}  // namespace varnel::upload_part_sizing_test
