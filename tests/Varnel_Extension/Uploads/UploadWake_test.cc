// The run loop is woken by the queue itself: a file closed while the loop is
// in an hour-long idle sleep goes up once its wait after the close ends, and
// a folder created meanwhile reaches the service too, without waiting for
// the next idle pass.
#include <gtest/gtest.h>

#include "tests/Varnel_Extension/Uploads/UploadCoordinatorFixture.h"

namespace varnel::testing_support {
namespace {

class UploadWake : public UploadCoordinatorFixture {};

TEST_F(UploadWake, QueuedChangesGoOutDuringAnHourLongIdleSleep) {
  SyncEngine& engine = startedUploader(8 * kMiB, std::chrono::hours(1));
  runLoop(engine);

  // As the volume does at a close: the new file is sent a second later.
  const std::string bytes = patterned(3 * kMiB + 5, 11);
  const std::filesystem::path staged = folder_ / "woken.bin.whole";
  writeAll(staged, bytes);
  const StorageNode file = store_->nodes().createItem(kDrive, std::nullopt, "woken.bin",
                                                      StorageNodeKind::file, staged.string());
  store_->staging().markUploadReady(file.id);
  ASSERT_TRUE(waitFor([&] { return serviceFile("woken.bin").has_value(); }));
  EXPECT_EQ(serviceChecksum(*serviceFile("woken.bin")), CRC64NVME::checksum(bytes));

  store_->nodes().createItem(kDrive, std::nullopt, "Woken Folder", StorageNodeKind::folder,
                             std::nullopt);
  ASSERT_TRUE(waitFor([&] { return serviceFile("Woken Folder").has_value(); }));
  ASSERT_TRUE(waitFor([&] { return rows().empty(); }));
}

}  // namespace
}  // namespace varnel::testing_support
