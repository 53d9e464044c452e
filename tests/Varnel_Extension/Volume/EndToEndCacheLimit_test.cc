// Two Drives mounted by two daemons in one container: their block caches
// share one folder and one limit, whichever daemon stores.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "Shared/Base/FileUtil.h"
#include "Shared/Base/JsonFields.h"
#include "Shared/Records/MountDescriptor.h"
#include "Varnel_Extension/BlockCache/BlockCacheSpace.h"
#include "tests/Varnel_Extension/Volume/StandInDrive.h"
#include "tests/Varnel_Extension/Volume/VolumeTestSupport.h"

namespace varnel::volume_test {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kMiB = 1024 * 1024;

// Bytes that differ from block to block and from file to file.
std::string patterned(std::int64_t size, char seed) {
  std::string bytes(static_cast<std::size_t>(size), '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<char>(seed + static_cast<char>(i / 4093) + static_cast<char>(i % 251));
  }
  return bytes;
}

std::int64_t blockBytes(const fs::path& blocks) {
  std::int64_t total = 0;
  BlockCacheSpace::walk(blocks, total);
  return total;
}

// Each Drive holds a file of 10 MiB, the limit is 12 MiB: the second daemon's
// reads take the folder over it, and that daemon (which knows only its own
// blocks) evicts at once, so the folder never holds much more than the limit
// and holds no more after. Both files read back whole, the first again after
// the second daemon evicted.
TEST(EndToEndCacheLimit, TwoMountedDrivesKeepOneLimit) {
  StandInDrive drive;
  constexpr std::int64_t kLimit = 12 * kMiB;
  constexpr std::int64_t kSlack = 8 * kMiB;
  Json info = Json::parse(contents(drive.info));
  info["TWTestCacheLimitBytes"] = std::to_string(kLimit);
  writeFileAtomically(drive.info, info.dump());

  service::ServiceModel& model = drive.service.model();
  const std::string studioBytes = patterned(10 * kMiB, 'a');
  const std::string archiveBytes = patterned(10 * kMiB, 'k');
  model.putContentVersion("ver_studio_big", studioBytes);
  model.putContentVersion("ver_archive_big", archiveBytes);
  model.driveTree().addFile(drive.sample.driveId, std::nullopt, "Big.bin", "ver_studio_big",
                            10 * kMiB);
  model.driveTree().addFile(drive.sample.readOnlyDriveId, std::nullopt, "Big.bin",
                            "ver_archive_big", 10 * kMiB);
  const fs::path archiveDescriptor =
      drive.home.path() / (drive.sample.readOnlyDriveId + ".twdrive");
  writeFileAtomically(archiveDescriptor,
                      MountDescriptor{drive.sample.readOnlyDriveId, drive.sample.organizationId,
                                      "Archive", DrivePermission::view, std::nullopt}
                          .toJson()
                          .dump());

  const fs::path studio = drive.home.path() / "Studio";
  const fs::path archive = drive.home.path() / "Archive";
  MountGuard studioGuard{studio.string()};
  MountGuard archiveGuard{archive.string()};
  int status = -1;
  std::string output = drive.mount(studio, status);
  ASSERT_EQ(status, 0) << output;
  output = drive.mount(archiveDescriptor, archive, status);
  ASSERT_EQ(status, 0) << output;
  ASSERT_EQ(processesUnder(drive.home.path()).size(), 2u) << "one daemon per Drive";

  const fs::path blocks = drive.container / "blocks";
  std::atomic<bool> reading{true};
  std::atomic<std::int64_t> largest{0};
  std::thread sampler([&] {
    while (reading) {
      const std::int64_t now = blockBytes(blocks);
      if (now > largest) largest = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  EXPECT_EQ(contents(studio / "Big.bin"), studioBytes);
  EXPECT_LE(blockBytes(blocks), kLimit);
  EXPECT_EQ(contents(archive / "Big.bin"), archiveBytes);
  reading = false;
  sampler.join();
  EXPECT_LE(largest, kLimit + kSlack);
  EXPECT_LE(blockBytes(blocks), kLimit);
  EXPECT_GT(blockBytes(blocks), kLimit / 2) << "eviction stops at 90 % of the limit";

  // Read again, past the kernel's pages: what was evicted is fetched again,
  // and the folder stays under the limit.
  const int fd = ::open((studio / "Big.bin").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
  ::close(fd);
  EXPECT_EQ(contents(studio / "Big.bin"), studioBytes);
  EXPECT_LE(blockBytes(blocks), kLimit);

  for (const fs::path& mountPoint : {studio, archive}) {
    EXPECT_EQ(runCommand("fusermount3 -u '" + mountPoint.string() + "'", &status), "");
    EXPECT_EQ(status, 0);
  }
}

}  // namespace
}  // namespace varnel::volume_test
