#include <atomic>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "Shared/Base/FileUtil.h"
#include "Shared/Records/StorageClientError.h"
#include "Shared/Support/CancellationError.h"
#include "Shared/Support/SyncPoint.h"
#include "Varnel_Extension/BlockCache/BlockCache.h"
#include "tests/Varnel_Extension/BlockCache/BlockCacheFixture.h"

namespace varnel {
namespace {

using testing_support::BlockCacheFixture;
using testing_support::clientErrorOf;
using testing_support::eventually;
using testing_support::kMiB;

class BlockCacheReadTest : public BlockCacheFixture {};

TEST_F(BlockCacheReadTest, ColdReadFetchesOnlyItsBlocksAndAWarmReadNone) {
  const std::string content = putVersion("ver_9m", 9'000'000);
  struct Case {
    const char* name;
    std::int64_t offset;
    std::int64_t length;
    std::size_t newBlocks;  // blocks this read must download
  };
  const Case cases[] = {
      {"inside block 0", 10'000, 4'096, 1},
      {"across blocks 0 and 1", 1'048'566, 20, 1},
      {"last block, clipped at the end", 8'995'000, 8'192, 1},
      {"four middle blocks", 2 * kMiB + 5, 3 * kMiB, 4},
      {"all of it", 0, 9'000'000, 2},
  };
  // Background reads: a viewer's second read would also fetch ahead.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = rangeRequests();
    const std::string bytes = cache_->read("ver_9m", 9'000'000, c.offset, c.length, false);
    const auto end = std::min<std::int64_t>(c.offset + c.length, 9'000'000);
    EXPECT_EQ(bytes, content.substr(static_cast<std::size_t>(c.offset),
                                    static_cast<std::size_t>(end - c.offset)));
    EXPECT_EQ(rangeRequests() - before, c.newBlocks);
  }
  // One signed URL served every block.
  EXPECT_EQ(urlRequests(), 1u);
  EXPECT_EQ(std::filesystem::file_size(cache_->blockFilePath("ver_9m", 8)), 611'392u);

  service_.clearRequests();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cache_->read("ver_9m", 9'000'000, c.offset, c.length, true).size(),
              static_cast<std::size_t>(std::min<std::int64_t>(c.offset + c.length, 9'000'000) -
                                       c.offset));
  }
  EXPECT_EQ(service_.requests().size(), 0u);
  expectQuiet();
}

// A read from disk alone answers only when every block it needs is there,
// and never fetches: the caller then serves the read on its own thread.
TEST_F(BlockCacheReadTest, AReadFromDiskAloneAnswersOnlyWhenEveryBlockIsThere) {
  const std::int64_t size = 3 * kMiB + 100;
  const std::string content = putVersion("ver_disk", static_cast<std::size_t>(size));
  // Blocks 0 and 3 (the short last one) on disk, 1 and 2 not.
  ASSERT_EQ(cache_->read("ver_disk", size, 0, 10, false), content.substr(0, 10));
  ASSERT_EQ(cache_->read("ver_disk", size, 3 * kMiB, 100, false), content.substr(3 * kMiB, 100));
  expectQuiet();
  service_.clearRequests();
  struct Case {
    const char* name;
    std::int64_t offset;
    std::int64_t length;
    std::optional<std::int64_t> answered;
  };
  const Case cases[] = {
      {"within a stored block", 100, 4096, 4096},
      {"the short last block, past the end", 3 * kMiB + 50, 4096, 50},
      {"past the end", size, 10, 0},
      {"a missing block", kMiB, 4096, std::nullopt},
      {"a stored and a missing block", kMiB - 10, 20, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes(static_cast<std::size_t>(c.length), '\0');
    const std::optional<std::int64_t> count =
        cache_->readIfStored("ver_disk", size, c.offset, c.length, true, bytes.data());
    EXPECT_EQ(count, c.answered);
    if (count && *count > 0) {
      EXPECT_EQ(
          bytes.substr(0, static_cast<std::size_t>(*count)),
          content.substr(static_cast<std::size_t>(c.offset), static_cast<std::size_t>(*count)));
    }
  }
  expectQuiet();
  EXPECT_EQ(rangeRequests(), 0u);
}

TEST_F(BlockCacheReadTest, ReadsOutsideTheVersionAreEmptyWithoutAFetch) {
  putVersion("ver_small", 3 * kMiB);
  const std::int64_t size = 3 * kMiB;
  const auto maximum = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* name;
    std::int64_t offset;
    std::int64_t length;
  };
  const Case cases[] = {
      {"negative offset", -1, 10},
      {"negative length", 0, -1},
      {"length 0", 0, 0},
      {"offset at the end", size, 10},
      {"offset past the end", size + 1, 10},
      {"huge length past the end", size, maximum},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool viewer : {true, false}) {
      EXPECT_EQ(cache_->read("ver_small", size, c.offset, c.length, viewer), "");
    }
  }
  std::optional<StorageClientError> overflow =
      clientErrorOf([&] { cache_->read("ver_small", size, 10, maximum, true); });
  ASSERT_TRUE(overflow);
  EXPECT_EQ(overflow->kind(), StorageClientError::Kind::invalidResponse);
  EXPECT_EQ(service_.requests().size(), 0u);
  EXPECT_FALSE(activity_.lastViewerFetch());

  // The tail of a file: only what lies inside it.
  const std::string tail = cache_->read("ver_small", size, size - 10, 100, true);
  EXPECT_EQ(tail.size(), 10u);
  EXPECT_EQ(rangeRequests(), 1u);
}

TEST_F(BlockCacheReadTest, EightConcurrentReadersOfOneBlockShareOneRangeRequest) {
  // One block, so that no reader's read-ahead adds a request.
  const std::string content = putVersion("ver_shared", kMiB);
  // Held back so the readers overlap; a late reader finds the block file.
  service_.faults().stallNext(1, std::chrono::milliseconds(300), "/content/");
  std::vector<std::string> results(8);
  std::vector<std::thread> readers;
  for (std::size_t i = 0; i < results.size(); ++i) {
    readers.emplace_back([&, i] {
      results[i] = cache_->read("ver_shared", kMiB, static_cast<std::int64_t>(i) * 1000, 4096,
                                /*viewer=*/i % 2 == 0);
    });
  }
  for (std::thread& t : readers) t.join();
  for (std::size_t i = 0; i < results.size(); ++i) {
    EXPECT_EQ(results[i], content.substr(i * 1000, 4096)) << "reader " << i;
  }
  EXPECT_EQ(rangeRequests(), 1u);
  EXPECT_EQ(urlRequests(), 1u);
  expectQuiet();
}

// Holds the first block fetch that starts until released (at the latest
// when the object ends), so that reads can be made to overlap it; counts
// the reads that join a download.
class HeldFetch {
 public:
  HeldFetch() {
    SyncPoint::instance().setCallback("BlockCache::Fetching", [state = state_] {
      if (state->fetches++ != 0) return;
      state->fetching.set_value();
      state->released.wait();
    });
    SyncPoint::instance().setCallback("BlockCache::Joined", [state = state_] { ++state->joins; });
  }
  ~HeldFetch() {
    release();
    SyncPoint::instance().clearAll();
  }
  HeldFetch(const HeldFetch&) = delete;
  HeldFetch& operator=(const HeldFetch&) = delete;

  void waitUntilHeld() { state_->held.wait(); }
  void release() {
    if (!std::exchange(released_, true)) state_->release.set_value();
  }
  int joins() const { return state_->joins.load(); }

 private:
  // Shared with the callbacks, which may outlive the object by a moment.
  struct State {
    std::promise<void> fetching;
    std::shared_future<void> held = fetching.get_future().share();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> fetches{0};
    std::atomic<int> joins{0};
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  bool released_ = false;
};

std::future<std::string> readAsync(BlockCache& cache, std::string versionId, std::int64_t fileSize,
                                   std::int64_t offset, std::int64_t length,
                                   std::stop_token stop = {}) {
  return std::async(std::launch::async, [&cache, versionId, fileSize, offset, length, stop] {
    return cache.read(versionId, fileSize, offset, length, /*viewer=*/true, stop);
  });
}

// One block's fetch held while two reads wait on it: the one that gives up
// leaves at once, and the other still gets the bytes of that one fetch,
// which are kept for later reads.
TEST_F(BlockCacheReadTest, AReadThatGivesUpLeavesWhileTheDownloadGoesOnForAnother) {
  for (const bool starterLeaves : {true, false}) {
    SCOPED_TRACE(starterLeaves ? "the read that started the download leaves"
                               : "the read that joined it leaves");
    const std::string versionId = starterLeaves ? "ver_leave_starter" : "ver_leave_joiner";
    const std::string content = putVersion(versionId, 2 * kMiB);
    const std::size_t requestsBefore = rangeRequests();
    std::stop_source starterStop;
    std::stop_source joinerStop;
    std::future<std::string> starter;
    std::future<std::string> joiner;
    // Made after the reads, so it ends first and they can end.
    HeldFetch fetch;

    starter = readAsync(*cache_, versionId, 2 * kMiB, 0, 100, starterStop.get_token());
    fetch.waitUntilHeld();
    joiner = readAsync(*cache_, versionId, 2 * kMiB, 500, 100, joinerStop.get_token());
    ASSERT_TRUE(eventually([&] { return fetch.joins() == 1; }));

    std::future<std::string>& leaving = starterLeaves ? starter : joiner;
    (starterLeaves ? starterStop : joinerStop).request_stop();
    ASSERT_EQ(leaving.wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "the read waited for the fetch it gave up on";
    EXPECT_THROW(leaving.get(), CancellationError);

    fetch.release();
    EXPECT_EQ((starterLeaves ? joiner : starter).get(),
              content.substr(starterLeaves ? 500 : 0, 100));
    EXPECT_EQ(rangeRequests(), requestsBefore + 1);
    EXPECT_EQ(cache_->read(versionId, 2 * kMiB, 1000, 100, true), content.substr(1000, 100));
    EXPECT_EQ(rangeRequests(), requestsBefore + 1) << "the fetched block was kept";
  }
  expectQuiet();
}

// Two items of different sizes share a version: a read of one never takes
// the bytes of a download started for the other, whose length was judged
// by the other's size. Each gets its own bytes; the good block is kept.
TEST_F(BlockCacheReadTest, AReadNeverJoinsADownloadStartedForAnItemOfAnotherSize) {
  const std::int64_t size = 2 * kMiB + kMiB / 2;
  const std::int64_t shortSize = 2 * kMiB + 100;
  for (const bool shortStarts : {true, false}) {
    SCOPED_TRACE(shortStarts ? "the short item's read starts" : "the good item's read starts");
    const std::string versionId = shortStarts ? "ver_sizes_short" : "ver_sizes_good";
    const std::string content = putVersion(versionId, static_cast<std::size_t>(size));
    const std::int64_t firstSize = shortStarts ? shortSize : size;
    const std::int64_t secondSize = shortStarts ? size : shortSize;
    const auto expected = [&](std::int64_t itemSize) {
      return content.substr(2 * kMiB, itemSize == size ? 1000 : 100);
    };
    std::future<std::string> first;
    std::future<std::string> second;
    HeldFetch fetch;

    first = readAsync(*cache_, versionId, firstSize, 2 * kMiB, 1000);
    fetch.waitUntilHeld();
    second = readAsync(*cache_, versionId, secondSize, 2 * kMiB, 1000);
    ASSERT_EQ(second.wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "the read joined the download of the other item's size";
    EXPECT_EQ(second.get(), expected(secondSize));
    EXPECT_EQ(fetch.joins(), 0);

    fetch.release();
    EXPECT_EQ(first.get(), expected(firstSize));
    EXPECT_EQ(std::filesystem::file_size(cache_->blockFilePath(versionId, 2)), 524'288u);
  }
  EXPECT_EQ(logLinesContaining("cache_corruption_removed"), 0u);
}

TEST_F(BlockCacheReadTest, BlocksOfOneVersionFetchedAtOnceShareOneURLLookup) {
  const std::string content = putVersion("ver_8m", 8 * kMiB);
  service_.faults().stallNext(1, std::chrono::milliseconds(200), "/api/organizations/");
  EXPECT_EQ(cache_->read("ver_8m", 8 * kMiB, 0, 8 * kMiB, true), content);
  EXPECT_EQ(urlRequests(), 1u);
  EXPECT_EQ(rangeRequests(), 8u);
}

TEST_F(BlockCacheReadTest, BlockFileOfTheWrongLengthIsReplaced) {
  const std::int64_t size = 2 * kMiB + kMiB / 2;
  const std::string content = putVersion("ver_2_5m", static_cast<std::size_t>(size));
  const std::filesystem::path path = cache_->blockFilePath("ver_2_5m", 2);
  std::filesystem::create_directories(path.parent_path());
  writeFileAtomically(path, std::string(kMiB, 'x'));

  EXPECT_EQ(cache_->read("ver_2_5m", size, 2 * kMiB + 7, 100, true),
            content.substr(2 * kMiB + 7, 100));
  EXPECT_EQ(std::filesystem::file_size(path), 524'288u);
  EXPECT_EQ(rangeRequests(), 1u);
  EXPECT_EQ(logLinesContaining("cache_corruption_removed"), 1u);
  EXPECT_EQ(logLinesContaining("expected=524288 actual=1048576"), 1u);

  // The replacement serves the next read.
  EXPECT_EQ(cache_->read("ver_2_5m", size, 2 * kMiB, kMiB, true), content.substr(2 * kMiB));
  EXPECT_EQ(rangeRequests(), 1u);
}

// Two items can share a version; one whose size disagrees with the version
// must not cost the other its good block.
TEST_F(BlockCacheReadTest, AnItemOfAnotherSizeLeavesTheSharedVersionsBlockAlone) {
  const std::int64_t size = 2 * kMiB + kMiB / 2;
  const std::string content = putVersion("ver_shared", static_cast<std::size_t>(size));
  const std::filesystem::path path = cache_->blockFilePath("ver_shared", 2);
  struct Case {
    const char* name;
    std::int64_t otherSize;
    bool otherReads;  // the shorter claim still gets true bytes of the version
  };
  const Case cases[] = {
      {"a shorter item", 2 * kMiB + 100, true},
      {"a longer item", 3 * kMiB, false},
  };
  EXPECT_EQ(cache_->read("ver_shared", size, 2 * kMiB, kMiB, true), content.substr(2 * kMiB));
  ASSERT_EQ(std::filesystem::file_size(path), 524'288u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.otherReads) {
      EXPECT_EQ(cache_->read("ver_shared", c.otherSize, 2 * kMiB, 50, true),
                content.substr(2 * kMiB, 50));
    } else {
      EXPECT_THROW(cache_->read("ver_shared", c.otherSize, 2 * kMiB, 50, true), StorageClientError);
    }
    EXPECT_EQ(std::filesystem::file_size(path), 524'288u);
    const std::size_t before = rangeRequests();
    EXPECT_EQ(cache_->read("ver_shared", size, 2 * kMiB, kMiB, true), content.substr(2 * kMiB));
    EXPECT_EQ(rangeRequests(), before) << "the good item's block was not kept";
  }
  EXPECT_EQ(logLinesContaining("cache_corruption_removed"), 0u);
}

TEST_F(BlockCacheReadTest, OnlyAViewerReadThatStartsADownloadStampsReadActivity) {
  // Two blocks, so that no read-ahead run takes the failure below.
  putVersion("ver_stamp", 2 * kMiB);
  // A background read (the upload path's) downloads without stamping.
  VersionContentReader& reader = *cache_;
  EXPECT_EQ(reader.read("ver_stamp", 2 * kMiB, 0, 10).size(), 10u);
  EXPECT_FALSE(activity_.lastViewerFetch());
  // A viewer read served from the block file does not stamp either.
  EXPECT_EQ(cache_->read("ver_stamp", 2 * kMiB, 0, 10, true).size(), 10u);
  EXPECT_FALSE(activity_.lastViewerFetch());
  EXPECT_EQ(rangeRequests(), 1u);
  // One that downloads does, even when the download fails.
  service_.faults().failNext(1, 500, "", "/content/");
  EXPECT_TRUE(clientErrorOf([&] { cache_->read("ver_stamp", 2 * kMiB, kMiB, 10, true); }));
  EXPECT_TRUE(activity_.lastViewerFetch());
  expectQuiet();
}

TEST_F(BlockCacheReadTest, SlowViewerReadIsLoggedOnceWithItsBlockCount) {
  putVersion("ver_slow", 3 * kMiB);
  // Every look of the reading thread at the clock is 300 ms after its
  // previous one; downloads (storing blocks) look without moving it.
  std::atomic<int> ticks{0};
  BlockCache::Clocks clocks;
  const MonotonicInstant origin = monotonicNow();
  const std::thread::id readerThread = std::this_thread::get_id();
  clocks.now = [&] {
    const int tick = std::this_thread::get_id() == readerThread ? ticks++ : ticks.load();
    return origin + std::chrono::milliseconds(300) * tick;
  };
  auto cache = makeCache("drv_1", {}, clocks);

  EXPECT_EQ(cache->read("ver_slow", 3 * kMiB, kMiB - 5, 10, true).size(), 10u);
  EXPECT_EQ(logLinesContaining("cache_viewer_read_slow ms=300 blocks=2"), 1u);
  VersionContentReader& reader = *cache;
  EXPECT_EQ(reader.read("ver_slow", 3 * kMiB, 2 * kMiB, 10).size(), 10u);
  EXPECT_EQ(logLinesContaining("cache_viewer_read_slow"), 1u);
  EXPECT_TRUE(testing_support::eventually([&] { return cache->downloadsInFlight() == 0; }));
}

TEST_F(BlockCacheReadTest, AFailedBlockFailsTheReadAfterTheOthersAreStored) {
  const std::string content = putVersion("ver_partial", 3 * kMiB);
  // The stand-in answers the three range requests in any order; whichever
  // is refused, the other two blocks are stored.
  service_.faults().failNext(1, 503, "", "/content/");
  std::optional<StorageClientError> error =
      clientErrorOf([&] { cache_->read("ver_partial", 3 * kMiB, 0, 3 * kMiB, true); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), "server_503");
  EXPECT_EQ(fillFailures("server_503"), 1u);
  expectQuiet();

  service_.clearRequests();
  EXPECT_EQ(cache_->read("ver_partial", 3 * kMiB, 0, 3 * kMiB, true), content);
  EXPECT_EQ(rangeRequests(), 1u);
}

}  // namespace
}  // namespace varnel
