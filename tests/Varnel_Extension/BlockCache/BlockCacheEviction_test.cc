#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Shared/Records/StorageSettings.h"
#include "Shared/Support/SyncPoint.h"
#include "Varnel_Extension/BlockCache/BlockCache.h"
#include "Varnel_Extension/BlockCache/BlockCacheSpace.h"
#include "Varnel_Extension/BlockCache/BlockFiles.h"
#include "Varnel_Extension/BlockCache/BlockPins.h"
#include "tests/Varnel_Extension/BlockCache/BlockCacheFixture.h"
#include "tests/Varnel_Extension/BlockCache/FakeMonotonicClock.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;
using testing_support::BlockCacheFixture;
using testing_support::eventually;
using testing_support::kMiB;

constexpr std::int64_t kGB = 1'000'000'000;

// A file of `size` bytes that holds no data on disk, last used `age`
// seconds before 2026-01-01 (so older files sort first).
void sparseFile(const fs::path& path, std::int64_t size, int age) {
  fs::create_directories(path.parent_path());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::ftruncate(fd, size), 0);
  const struct timespec times[2] = {{1767225600 - age, 0}, {1767225600 - age, 0}};
  ASSERT_EQ(::futimens(fd, times), 0);
  ::close(fd);
}

std::set<std::string> filesUnder(const fs::path& root) {
  std::set<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // The counter of the folder's size is no block.
    if (entry.is_regular_file() && entry.path().filename() != BlockCacheSpace::kCounterName) {
      found.insert(entry.path().lexically_relative(root).string());
    }
  }
  return found;
}

class EvictionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/varnel-evict-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  fs::path root_;
};

TEST_F(EvictionTest, OldestFilesGoFirstDownToNinetyPercentCountingLogicalSizes) {
  // 8 GB of sparse blocks over two Drives, none of it on disk.
  sparseFile(root_ / "drv_a/ver_1/0.block", 2 * kGB, 400);
  sparseFile(root_ / "drv_b/ver_2/0.block", 2 * kGB, 300);
  sparseFile(root_ / "drv_a/ver_1/1.block", 2 * kGB, 200);
  sparseFile(root_ / "drv_b/ver_3/notes.txt", 2 * kGB, 100);
  // A block being written and anything in a hidden folder: neither counted
  // nor removed, however old and large.
  sparseFile(root_ / "drv_a/ver_1/.5E3F0C4A-1111-4222-8333-944455556666.tmp", 50 * kGB, 900);
  sparseFile(root_ / "drv_a/.hidden/0.block", 50 * kGB, 900);

  const BlockCache::EvictionResult result = BlockCache::evict(root_, 5 * kGB);
  EXPECT_EQ(result.files, 4u);
  EXPECT_EQ(result.evicted, 2u);
  EXPECT_EQ(result.remainingBytes, 4 * kGB);
  EXPECT_EQ(filesUnder(root_), (std::set<std::string>{
                                   "drv_a/ver_1/1.block",
                                   "drv_b/ver_3/notes.txt",
                                   "drv_a/ver_1/.5E3F0C4A-1111-4222-8333-944455556666.tmp",
                                   "drv_a/.hidden/0.block",
                               }));
  // Folders stay, also when emptied.
  EXPECT_TRUE(fs::is_directory(root_ / "drv_b/ver_2"));
}

TEST_F(EvictionTest, TheLimitItselfIsKeptAndOneByteMoreEvictsToTheTarget) {
  struct Case {
    const char* name;
    std::int64_t limit;
    std::size_t evicted;
    std::int64_t remaining;
  };
  // Ten files of 1,000 bytes, the first the oldest.
  const Case cases[] = {
      {"total equals the limit", 10'000, 0, 10'000},
      {"one byte over", 9'999, 2, 8'000},       // target 8,999
      {"target rounds down", 5'005, 6, 4'000},  // target 4,504
      {"limit of zero", 0, 10, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < 10; ++i) {
      sparseFile(root_ / "drv" / "ver" / (std::to_string(i) + ".block"), 1'000, 100 - i);
    }
    const BlockCache::EvictionResult result = BlockCache::evict(root_, c.limit);
    EXPECT_EQ(result.files, 10u);
    EXPECT_EQ(result.evicted, c.evicted);
    EXPECT_EQ(result.remainingBytes, c.remaining);
    for (std::size_t i = 0; i < 10; ++i) {
      EXPECT_EQ(fs::exists(root_ / "drv" / "ver" / (std::to_string(i) + ".block")), i >= c.evicted)
          << i;
    }
  }
  EXPECT_EQ(BlockCache::evict(root_ / "missing", 0).files, 0u);
}

TEST_F(EvictionTest, APinnedFileStaysAndTheNextOldestGoesInstead) {
  for (int i = 0; i < 4; ++i) {
    sparseFile(root_ / "drv" / "ver" / (std::to_string(i) + ".block"), 1'000, 100 - i);
  }
  BlockPins pins;
  const BlockPins::Pin pin(pins, (root_ / "drv/ver/0.block").string());
  const BlockCache::EvictionResult result = BlockCache::evict(root_.string() + "/", 2'000, pins);
  EXPECT_EQ(result.evicted, 3u);
  EXPECT_EQ(filesUnder(root_), (std::set<std::string>{"drv/ver/0.block"}));
  EXPECT_EQ(result.remainingBytes, 1'000);
}

// Caches over a temporary folder whose limit comes from a settings file, as
// the volumes' does, on a clock the test moves.
class CacheLimitTest : public BlockCacheFixture {
 protected:
  void SetUp() override {
    BlockCacheFixture::SetUp();
    settings_ = root_.parent_path() / (root_.filename().string() + "-settings.json");
    setLimit(20 * kGB);
  }
  void TearDown() override {
    for (const auto& cache : caches_) {
      EXPECT_TRUE(eventually([&] { return !cache->scanRunning(); }));
    }
    caches_.clear();
    std::error_code ignored;
    fs::remove(settings_, ignored);
    BlockCacheFixture::TearDown();
  }

  void setLimit(std::int64_t bytes) {
    StorageSettings::Values values;
    values.cacheLimitBytes = bytes;
    StorageSettings::save(values, settings_);
  }

  std::shared_ptr<BlockCache> limitedCache(const std::string& driveId) {
    BlockCache::Clocks clocks;
    clocks.now = clock_.function();
    auto cache = BlockCache::create(
        root_, api_,
        [this](const std::string& versionId, const std::optional<std::string>&) {
          return BlockCache::fetchReadURL(*api_, "org_1", "drv_1", versionId);
        },
        activity_, scheduler_, driveId,
        [this] { return StorageSettings::effectiveCacheLimit(StorageSettings::load(settings_)); },
        pool_, clocks);
    caches_.push_back(cache);
    return cache;
  }

  // Reads one block (a new version each time) and waits for the scan it
  // may start.
  void storeOneBlock(BlockCache& cache) {
    const std::string version = "ver_" + std::to_string(++versions_);
    const std::string content = putVersion(version, 1000);
    ASSERT_EQ(cache.read(version, 1000, 0, 1000, true), content);
    ASSERT_TRUE(eventually([&] { return !cache.scanRunning() && cache.downloadsInFlight() == 0; }));
  }

  std::int64_t totalUnderRoot() {
    std::int64_t total = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root_)) {
      if (entry.is_regular_file() && entry.path().filename().string().front() != '.') {
        total += static_cast<std::int64_t>(entry.file_size());
      }
    }
    return total;
  }

  testing::FakeMonotonicClock clock_;
  fs::path settings_;
  std::vector<std::shared_ptr<BlockCache>> caches_;
  int versions_ = 0;
};

TEST_F(CacheLimitTest, TwoDrivesShareOneLimitAndALowerOneIsSeenWithinFiveSeconds) {
  // The folder is walked when this process's first cache over it is made.
  // The fixture's cache walked the empty folder; its line must be in before
  // the walk below is looked for, or a slow one is taken for it.
  ASSERT_TRUE(eventually(
      [&] { return logLinesContaining("cache_scan_complete") == 1 && !cache_->scanRunning(); }));
  cache_.reset();
  // 6 GB of old blocks, most of it in the second Drive's folder.
  sparseFile(root_ / "drv_b/ver_old/0.block", 2 * kGB, 3000);
  sparseFile(root_ / "drv_b/ver_old/1.block", 2 * kGB, 2000);
  sparseFile(root_ / "drv_a/ver_old/0.block", 2 * kGB, 1000);
  auto driveA = limitedCache("drv_a");
  auto driveB = limitedCache("drv_b");

  // The folder is walked once, when the first cache is made; under 20 GB
  // nothing goes, and stores are counted from there on.
  // The walk runs in the background and may not have begun yet: its log
  // line, not the running flag, says it is over.
  ASSERT_TRUE(eventually([&] { return logLinesContaining("cache_scan_complete") > 1; }));
  ASSERT_TRUE(eventually([&] { return !driveA->scanRunning(); }));
  EXPECT_EQ(logLinesContaining("cache_scan_complete files=3 remaining_bytes=6000000000"), 1u);
  const std::size_t walks = logLinesContaining("cache_scan_complete");
  storeOneBlock(*driveA);
  storeOneBlock(*driveB);
  EXPECT_EQ(logLinesContaining("cache_scan_complete"), walks);
  EXPECT_EQ(driveA->cachedBytesEstimate(), 6 * kGB + 2000);

  // The user lowers the limit to 5 GB: a cache that read it less than 5 s
  // ago keeps the old one...
  setLimit(5 * kGB);
  clock_.advanceSeconds(4.9);
  storeOneBlock(*driveA);
  EXPECT_EQ(totalUnderRoot(), 6 * kGB + 3000);
  // ...and at 5 s it is read again: the store over it has the oldest block
  // evicted at once, the other Drive's, down to 90 % of the shared limit.
  clock_.advanceSeconds(0.1);
  storeOneBlock(*driveA);
  EXPECT_EQ(
      logLinesContaining("cache_evicted evicted=1 bytes=2000000000 remaining_bytes=4000004000"),
      1u);
  EXPECT_EQ(totalUnderRoot(), 4 * kGB + 4000);
  EXPECT_FALSE(fs::exists(root_ / "drv_b/ver_old/0.block"));
  EXPECT_TRUE(fs::exists(root_ / "drv_b/ver_old/1.block"));
  EXPECT_TRUE(fs::exists(root_ / "drv_a/ver_old/0.block"));
  EXPECT_EQ(driveA->cachedBytesEstimate(), 4 * kGB + 4000);
  // The count is shared: the other cache's next block sees it under the
  // limit and nothing more goes, nor is the folder walked again.
  storeOneBlock(*driveB);
  storeOneBlock(*driveA);
  EXPECT_EQ(logLinesContaining("cache_evicted"), 1u);
  EXPECT_EQ(logLinesContaining("cache_scan_complete"), walks);
  EXPECT_EQ(totalUnderRoot(), 4 * kGB + 6000);
  EXPECT_EQ(driveB->cachedBytesEstimate(), 4 * kGB + 6000);
  // The other Drive's new block is still used from its file.
  service_.clearRequests();
  EXPECT_EQ(driveB->read("ver_2", 1000, 0, 10, true).size(), 10u);
  EXPECT_EQ(rangeRequests(), 0u);
}

TEST_F(CacheLimitTest, ABlockAReaderIsUsingSurvivesAScanThatTakesEverythingElse) {
  auto cache = limitedCache("drv_a");
  const std::string content = putVersion("ver_used", 3 * kMiB);
  ASSERT_EQ(cache->read("ver_used", 3 * kMiB, 0, 3 * kMiB, false), content);
  ASSERT_TRUE(eventually([&] { return !cache->scanRunning() && cache->downloadsInFlight() == 0; }));

  // A scan with a limit of nothing runs right after the reader opened
  // block 1.
  BlockCache::EvictionResult during;
  SyncPoint::instance().setCallback("BlockCache::HitOpened", [&] {
    SyncPoint::instance().clearCallback("BlockCache::HitOpened");
    during = BlockCache::evict(root_, 0);
  });
  EXPECT_EQ(cache->read("ver_used", 3 * kMiB, kMiB + 10, 100, true),
            content.substr(kMiB + 10, 100));
  SyncPoint::instance().clearAll();
  EXPECT_EQ(during.files, 3u);
  EXPECT_EQ(during.evicted, 2u);
  EXPECT_EQ(filesUnder(root_), (std::set<std::string>{"drv_a/ver_used/1.block"}));
  EXPECT_EQ(rangeRequests(), 3u);
  // Released once read, it goes with the next scan.
  EXPECT_EQ(BlockCache::evict(root_, 0).evicted, 1u);
}

// The bytes of the block files under `root` now; files that go while it is
// counted are passed over.
std::int64_t blockBytes(const fs::path& root) {
  std::int64_t total = 0;
  BlockCacheSpace::walk(root, total);
  return total;
}

// A reader streams a file five times the limit, read ahead, with up to 16
// downloads storing at once: at no moment sampled, nor after, does the
// folder hold more than the limit and the blocks being stored.
TEST_F(CacheLimitTest, AStreamFarLargerThanTheLimitKeepsTheFolderNearItThroughout) {
  constexpr std::int64_t kLimit = 40 * kMiB;
  constexpr std::int64_t kSlack = 24 * kMiB;
  auto cache = makeCache("drv_a", {}, {}, [] { return kLimit; });
  caches_.push_back(cache);
  ASSERT_TRUE(eventually([&] { return !cache->scanRunning(); }));
  const std::int64_t size = 200 * kMiB;
  const std::string content = putVersion("ver_stream", static_cast<std::size_t>(size));

  std::atomic<bool> streaming{true};
  std::atomic<std::int64_t> largest{0};
  std::atomic<int> samples{0};
  std::thread sampler([&] {
    while (streaming) {
      const std::int64_t now = blockBytes(root_);
      if (now > largest) largest = now;
      ++samples;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  for (std::int64_t offset = 0; offset < size; offset += kMiB) {
    const std::string bytes = cache->read("ver_stream", size, offset, kMiB, true);
    if (bytes != content.substr(static_cast<std::size_t>(offset), kMiB)) {
      ADD_FAILURE() << "wrong bytes at " << offset;
      break;
    }
  }
  streaming = false;
  sampler.join();
  expectQuiet();
  ASSERT_TRUE(eventually([&] { return !cache->scanRunning(); }));
  EXPECT_GT(samples, 10);
  EXPECT_LE(largest, kLimit + kSlack);
  EXPECT_LE(blockBytes(root_), kLimit);
  EXPECT_EQ(cache->cachedBytesEstimate(), blockBytes(root_));
  EXPECT_GE(logLinesContaining("cache_evicted"), 1u);
  EXPECT_EQ(logLinesContaining("cache_scan_complete"), 1u);
}

// Two processes over one folder (here two spaces of one process, each with
// only what it walked and stored itself): each counts what the other
// stores, so the one whose store passes the limit evicts, even when all it
// knows are its own files.
TEST(BlockCacheSpace, TwoProcessesOverOneFolderKeepOneLimit) {
  char pattern[] = "/tmp/varnel-space-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path root = pattern;
  constexpr std::int64_t kLimit = 40 * kMiB;
  const std::string block(static_cast<std::size_t>(kMiB), 'b');
  {
    BlockCacheSpace first(root, BlockPins::shared());
    BlockCacheSpace second(root, BlockPins::shared());
    ASSERT_TRUE(eventually([&] { return first.settled() && second.settled(); }));
    const auto store = [&](BlockCacheSpace& space, const std::string& drive, int index) {
      const fs::path path = BlockFiles::blockPath(root, drive, "ver", index);
      BlockFiles::store(path, block);
      space.noteStored(path.string(), kMiB, 0, kLimit);
    };
    for (int index = 0; index < 30; ++index) store(first, "drv_first", index);
    EXPECT_EQ(second.usedBytes(), 30 * kMiB);
    for (int index = 0; index < 20; ++index) store(second, "drv_second", index);
    ASSERT_TRUE(eventually([&] { return first.settled() && second.settled(); }));
    EXPECT_LE(blockBytes(root), kLimit);
    EXPECT_EQ(first.usedBytes(), blockBytes(root));
    // The second knew only its own blocks: its oldest went, the first's stay.
    EXPECT_EQ(filesUnder(root / "drv_first").size(), 30u);
    EXPECT_FALSE(fs::exists(BlockFiles::blockPath(root, "drv_second", "ver", 0)));
    EXPECT_TRUE(fs::exists(BlockFiles::blockPath(root, "drv_second", "ver", 19)));

    // The host empties the cache: the count starts again from nothing.
    fs::remove_all(root);
    store(first, "drv_first", 0);
    EXPECT_EQ(second.usedBytes(), kMiB);
  }
  std::error_code ignored;
  fs::remove_all(root, ignored);
}

}  // namespace
}  // namespace varnel
