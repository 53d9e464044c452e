#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "Varnel_Extension/BlockCache/BlockCache.h"
#include "Varnel_Extension/BlockCache/DownloadScheduler.h"
#include "tests/Varnel_Extension/BlockCache/BlockCacheFixture.h"
#include "tests/Varnel_Extension/BlockCache/FakeMonotonicClock.h"

namespace varnel {
namespace {

using testing_support::BlockCacheFixture;
using testing_support::eventually;
using testing_support::kMiB;

// A cache whose streams, rates and needed instants follow a clock the test
// moves, so what read-ahead plans is exact.
class ReadAheadTest : public BlockCacheFixture {
 protected:
  void SetUp() override {
    BlockCacheFixture::SetUp();
    BlockCache::Clocks clocks;
    clocks.now = clock_.function();
    cache_ = makeCache("drv_1", {}, clocks);
  }

  // A viewer read of one whole block.
  std::string readBlock(const std::string& versionId, std::int64_t fileSize, std::int64_t index) {
    return cache_->read(versionId, fileSize, index * kMiB, kMiB, true);
  }

  bool stored(const std::string& versionId, std::int64_t index) {
    return std::filesystem::exists(cache_->blockFilePath(versionId, index));
  }

  // Pages of the block file in the page cache; -1 when it cannot be told.
  long residentPages(const std::string& versionId, std::int64_t index) {
    const std::string path = cache_->blockFilePath(versionId, index).string();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    const off_t size = ::lseek(fd, 0, SEEK_END);
    void* map = size > 0
                    ? ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_SHARED, fd, 0)
                    : MAP_FAILED;
    ::close(fd);
    if (map == MAP_FAILED) return -1;
    const long page = ::sysconf(_SC_PAGESIZE);
    std::vector<unsigned char> pages(static_cast<std::size_t>((size + page - 1) / page));
    long resident = -1;
    if (::mincore(map, static_cast<std::size_t>(size), pages.data()) == 0) {
      resident = 0;
      for (const unsigned char p : pages) resident += p & 1;
    }
    ::munmap(map, static_cast<std::size_t>(size));
    return resident;
  }

  // Writes the block file out and drops it from the page cache.
  void dropFromMemory(const std::string& versionId, std::int64_t index) {
    const std::string path = cache_->blockFilePath(versionId, index).string();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }

  testing::FakeMonotonicClock clock_;
};

TEST_F(ReadAheadTest, ASequentialReaderHitsTheCacheAfterWarmUp) {
  // 47.5 MiB: the last block is half a block.
  const std::int64_t size = 47 * kMiB + kMiB / 2;
  const std::string content = putVersion("ver_seq", static_cast<std::size_t>(size));

  // The first read follows nothing yet. The second follows on from it: a
  // stream younger than half a second plans 32 blocks at the assumed rate,
  // each a request of its own (2..33). The third, at 0.75 s, finds its block
  // fetched ahead and shows a reader at 4 MiB/s: a window of 40 blocks, up to
  // 42. Blocks within 32 of the reader are single requests (34), farther
  // ones one run (35..42).
  EXPECT_EQ(readBlock("ver_seq", size, 0), content.substr(0, kMiB));
  expectQuiet();
  EXPECT_EQ(rangeRequests(), 1u);
  clock_.advanceSeconds(0.25);
  EXPECT_EQ(readBlock("ver_seq", size, 1), content.substr(kMiB, kMiB));
  expectQuiet();
  EXPECT_EQ(rangeRequests(), 2u + 32u);
  EXPECT_TRUE(stored("ver_seq", 33));
  EXPECT_FALSE(stored("ver_seq", 34));
  clock_.advanceSeconds(0.5);
  EXPECT_EQ(readBlock("ver_seq", size, 2), content.substr(2 * kMiB, kMiB));
  expectQuiet();
  EXPECT_EQ(rangeRequests(), 2u + 32u + 2u);
  EXPECT_EQ(logLinesContaining("cache_fill version="), 2u + 32u + 2u);
  EXPECT_EQ(logLinesContaining(" block=35 blocks=8 bytes=8388608"), 1u);
  EXPECT_TRUE(stored("ver_seq", 42));
  EXPECT_FALSE(stored("ver_seq", 43));

  // From here on the reader finds its blocks on disk; the window moves on
  // and fetches the rest of the file in one run, clipped at its end.
  service_.clearRequests();
  for (std::int64_t index = 3; index <= 42; ++index) {
    clock_.advanceSeconds(0.05);
    ASSERT_EQ(readBlock("ver_seq", size, index),
              content.substr(static_cast<std::size_t>(index * kMiB), kMiB))
        << index;
  }
  expectQuiet();
  EXPECT_EQ(rangeRequests(), 1u);
  EXPECT_EQ(logLinesContaining(" block=43 blocks=5 bytes=4718592"), 1u);
  EXPECT_EQ(std::filesystem::file_size(cache_->blockFilePath("ver_seq", 47)),
            static_cast<std::uintmax_t>(kMiB / 2));
  service_.clearRequests();
  for (std::int64_t index = 43; index <= 47; ++index) {
    clock_.advanceSeconds(0.05);
    ASSERT_EQ(cache_->read("ver_seq", size, index * kMiB, kMiB, true),
              content.substr(static_cast<std::size_t>(index * kMiB), kMiB))
        << index;
  }
  expectQuiet();
  EXPECT_EQ(rangeRequests(), 0u);
  EXPECT_EQ(logLinesContaining("cache_read_ahead_dropped"), 0u);
}

TEST_F(ReadAheadTest, ASequentialReaderOfStoredBlocksHasTheDiskReadTheNextOnesAhead) {
  const std::int64_t size = 16 * kMiB;
  const std::string content = putVersion("ver_warm", static_cast<std::size_t>(size));
  for (std::int64_t index = 0; index < 16; ++index) {
    clock_.advanceSeconds(0.05);
    ASSERT_EQ(readBlock("ver_warm", size, index),
              content.substr(static_cast<std::size_t>(index * kMiB), kMiB));
  }
  expectQuiet();
  for (std::int64_t index = 0; index < 16; ++index) dropFromMemory("ver_warm", index);
  if (residentPages("ver_warm", 5) != 0) GTEST_SKIP() << "the page cache keeps dropped files here";

  // A new reader from the start (the first stream has gone idle): its
  // second read shows a stream, and the files of the 8 blocks after it are
  // read from the disk before it asks for them; the ones farther on are not.
  clock_.advanceSeconds(5);
  const std::size_t requests = rangeRequests();
  EXPECT_EQ(readBlock("ver_warm", size, 0), content.substr(0, kMiB));
  clock_.advanceSeconds(0.05);
  EXPECT_EQ(readBlock("ver_warm", size, 1), content.substr(kMiB, kMiB));
  for (std::int64_t index = 2; index <= 9; ++index) {
    EXPECT_TRUE(eventually([&] { return residentPages("ver_warm", index) > 0; }))
        << "block " << index << " was not read ahead";
  }
  for (std::int64_t index = 11; index < 16; ++index) {
    EXPECT_EQ(residentPages("ver_warm", index), 0) << "block " << index << " was read too early";
  }
  EXPECT_EQ(rangeRequests(), requests);
}

TEST_F(ReadAheadTest, ARandomSeekReaderDropsItsRunsBeforeAnyRequest) {
  const std::int64_t size = 64 * kMiB;
  const std::string content = putVersion("ver_rand", static_cast<std::size_t>(size));
  // Another reader's download keeps read-ahead parked.
  const DownloadId other = DownloadId::make();
  scheduler_.start(other, DownloadScheduler::Urgency::blocking());

  // Three reads in a row make a stream that plans blocks 3..34 (32 blocks at
  // the assumed 16 MiB/s); they wait for a slot.
  for (std::int64_t index = 0; index <= 2; ++index) {
    EXPECT_EQ(readBlock("ver_rand", size, index),
              content.substr(static_cast<std::size_t>(index * kMiB), kMiB));
    clock_.advanceSeconds(0.1);
  }
  EXPECT_EQ(scheduler_.counts().waiting, 32u);
  EXPECT_EQ(rangeRequests(), 3u);

  // A reader reaching a block being fetched ahead joins it and promotes it:
  // it is fetched at once, and the reader starts no download of its own.
  // Having skipped a block, it plans nothing more.
  EXPECT_EQ(readBlock("ver_rand", size, 4), content.substr(4 * kMiB, kMiB));
  EXPECT_EQ(rangeRequests(), 4u);
  EXPECT_EQ(scheduler_.counts().waiting, 31u);

  // Then it seeks far away. Its old stream, idle for more than half a
  // second, is dropped with every run it still waits on (3, 5..34).
  clock_.advanceSeconds(0.6);
  EXPECT_EQ(readBlock("ver_rand", size, 50), content.substr(50 * kMiB, kMiB));
  EXPECT_EQ(logLinesContaining("cache_read_ahead_dropped blocks=31"), 1u);
  EXPECT_EQ(scheduler_.counts().waiting, 0u);

  scheduler_.finish(other, 0);
  expectQuiet();
  EXPECT_EQ(rangeRequests(), 5u);
  for (std::int64_t index : {3, 5, 33, 34}) EXPECT_FALSE(stored("ver_rand", index)) << index;
  EXPECT_EQ(logLinesContaining("cache_fill_failed"), 0u);
}

TEST_F(ReadAheadTest, ARandomReaderFetchesOnlyTheBlocksItReads) {
  // 128 blocks, 16 streams: random 4 KiB reads often land within a few
  // blocks of a stream's last one, but none follows on from where a stream
  // ended, so no read-ahead (whose fills log their block count) is planned.
  constexpr std::int64_t kPage = 4096;
  const std::int64_t size = 128 * kMiB;
  const std::string content = putVersion("ver_random", static_cast<std::size_t>(size));
  std::mt19937_64 random(19);
  std::uniform_int_distribution<std::int64_t> page(0, size / kPage - 1);
  std::set<std::int64_t> blocksRead;
  for (int i = 0; i < 60; ++i) {
    const std::int64_t offset = page(random) * kPage;
    ASSERT_EQ(cache_->read("ver_random", size, offset, kPage, true),
              content.substr(static_cast<std::size_t>(offset), kPage))
        << offset;
    blocksRead.insert(offset / kMiB);
    clock_.advanceSeconds(0.01);
  }
  expectQuiet();
  EXPECT_EQ(logLinesContaining(" blocks="), 0u);
  EXPECT_EQ(rangeRequests(), blocksRead.size());
  for (std::int64_t index = 0; index < size / kMiB; ++index) {
    EXPECT_EQ(stored("ver_random", index), blocksRead.contains(index)) << index;
  }
}

// A run's body goes to hidden temporary files as it arrives; a reply found
// wrong at its end (one byte short, one long) leaves none of them and no
// block file behind.
TEST_F(ReadAheadTest, ARunWhoseReplyIsWrongLeavesNoFiles) {
  const std::int64_t size = 40 * kMiB;
  std::size_t round = 0;
  for (auto misbehaviour :
       {service::RangeMisbehaviour::shortBody, service::RangeMisbehaviour::longBody}) {
    SCOPED_TRACE(static_cast<int>(misbehaviour));
    const std::string versionId = "ver_wrong_" + std::to_string(static_cast<int>(misbehaviour));
    const std::string content = putVersion(versionId, static_cast<std::size_t>(size));
    const DownloadId other = DownloadId::make();
    scheduler_.start(other, DownloadScheduler::Urgency::blocking());
    for (std::int64_t index = 0; index <= 2; ++index) {
      EXPECT_EQ(readBlock(versionId, size, index),
                content.substr(static_cast<std::size_t>(index * kMiB), kMiB));
      clock_.advanceSeconds(0.1);
    }
    EXPECT_EQ(scheduler_.counts().waiting, 32u);
    service_.faults().setRangeMisbehaviour(misbehaviour);
    scheduler_.finish(other, 0);
    expectQuiet();
    service_.faults().setRangeMisbehaviour(service::RangeMisbehaviour::none);
    EXPECT_EQ(fillFailures("invalid_response"), 32u * ++round);
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root_)) {
      if (!entry.is_regular_file()) continue;
      const std::string name = entry.path().filename().string();
      if (name == BlockCacheSpace::kCounterName) continue;
      ++files;
      EXPECT_NE(name.front(), '.') << entry.path();
    }
    EXPECT_EQ(files, 3u);

    // The reader fetches what read-ahead could not.
    EXPECT_EQ(readBlock(versionId, size, 3), content.substr(3 * kMiB, kMiB));
    expectQuiet();
    std::filesystem::remove_all(root_ / "drv_1");
    clock_.advanceSeconds(5);
  }
}

TEST_F(ReadAheadTest, ARunNobodyWantsWhenAdmittedSendsNoRequest) {
  const std::int64_t size = 40 * kMiB;
  const std::string content = putVersion("ver_late", static_cast<std::size_t>(size));
  const DownloadId other = DownloadId::make();
  scheduler_.start(other, DownloadScheduler::Urgency::blocking());
  for (std::int64_t index = 0; index <= 2; ++index) {
    EXPECT_EQ(readBlock("ver_late", size, index),
              content.substr(static_cast<std::size_t>(index * kMiB), kMiB));
    clock_.advanceSeconds(0.1);
  }
  EXPECT_EQ(scheduler_.counts().waiting, 32u);

  // The reader stops; when the slot comes free its stream has been idle
  // for more than 3 s, and no read came by to trim the runs.
  clock_.advanceSeconds(3.5);
  scheduler_.finish(other, 0);
  expectQuiet();
  EXPECT_EQ(rangeRequests(), 3u);
  EXPECT_EQ(logLinesContaining("cache_fill_failed"), 0u);
  EXPECT_FALSE(stored("ver_late", 3));

  // A later reader of those blocks fetches them itself.
  EXPECT_EQ(readBlock("ver_late", size, 3), content.substr(3 * kMiB, kMiB));
  EXPECT_EQ(rangeRequests(), 4u);
}

}  // namespace
}  // namespace varnel
