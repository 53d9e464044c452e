/*
 * Tests how block cache reads wait for admission from the download scheduler while one blocking
 * download stays active. A waiting background read that is withdrawn holds no slot and makes no
 * request. A reader that joined it starts its own download, and a viewer read joining a waiting
 * download has it admitted at once. Sixty-four waiting reads hold no pool threads. The fixture
 * starts the blocker in SetUp and finishes it exactly once, either in a test or at TearDown, and
 * counts hits of the BlockCache::Joined sync point.
 */
#include <atomic>
#include <future>
#include <thread>

#include "Shared/Support/CancellationError.h"
#include "Shared/Support/SyncPoint.h"
#include "Varnel_Extension/BlockCache/BlockCache.h"
#include "tests/Varnel_Extension/BlockCache/BlockCacheFixture.h"

namespace varnel {
namespace {

using testing_support::BlockCacheFixture;
using testing_support::eventually;
using testing_support::kMiB;
using Urgency = DownloadScheduler::Urgency;

// A blocking download held active, so every background download parks.
class BlockCacheAdmissionTest : public BlockCacheFixture {
 protected:
  void SetUp() override {
    BlockCacheFixture::SetUp();
    scheduler_.start(blocker_, Urgency::blocking());
    SyncPoint::instance().setCallback("BlockCache::Joined", [this] { ++joins_; });
  }

  void TearDown() override {
    // Callbacks are cleared first because the Joined callback captures this.
    SyncPoint::instance().clearAll();
    releaseBlocker();
    BlockCacheFixture::TearDown();
  }

  void releaseBlocker() {
    // The released_ guard calls finish at most once, since tests release the blocker earlier and
    // TearDown releases it again.
    if (!released_) scheduler_.finish(blocker_, 0);
    released_ = true;
  }

  // Reads 100 bytes at `offset` from a 2 MiB version as a non-viewer; a test can withdraw the read
  // through `stop`.
  std::future<std::string> readInBackground(std::int64_t offset, std::stop_token stop = {}) {
    return std::async(std::launch::async, [this, offset, stop] {
      return cache_->read("ver_parked", 2 * kMiB, offset, 100, /*viewer=*/false, stop);
    });
  }

  DownloadId blocker_ = DownloadId::make();
  bool released_ = false;
  std::atomic<int> joins_{0};
};

TEST_F(BlockCacheAdmissionTest, WithdrawnWaiterHoldsNoSlotAndLeavesNothingBehind) {
  const std::string content = putVersion("ver_parked", 2 * kMiB);
  std::stop_source stop;
  std::future<std::string> parked = readInBackground(0, stop.get_token());
  // Waits until the read is parked behind the blocker before withdrawing it.
  ASSERT_TRUE(eventually([&] { return scheduler_.counts().waiting == 1; }));

  stop.request_stop();
  EXPECT_THROW(parked.get(), CancellationError);
  DownloadScheduler::Counts counts = scheduler_.counts();
  EXPECT_EQ(counts.waiting, 0u);
  EXPECT_EQ(counts.active, 1u);  // the blocker alone
  EXPECT_TRUE(eventually([&] { return cache_->downloadsInFlight() == 0; }));
  // The withdrawn wait fetched nothing, neither a range nor a read URL.
  EXPECT_EQ(rangeRequests(), 0u);
  EXPECT_EQ(urlRequests(), 0u);

  // The block is fetched afresh by the next read, and its slot returned.
  releaseBlocker();
  // With no stop token and the blocker gone, this read makes the single range request.
  EXPECT_EQ(cache_->read("ver_parked", 2 * kMiB, 0, 100, false), content.substr(0, 100));
  EXPECT_EQ(rangeRequests(), 1u);
  expectQuiet();
}

TEST_F(BlockCacheAdmissionTest, ReaderThatJoinedAWithdrawnDownloadStartsItsOwn) {
  const std::string content = putVersion("ver_parked", 2 * kMiB);
  std::stop_source stop;
  std::future<std::string> starter = readInBackground(0, stop.get_token());
  ASSERT_TRUE(eventually([&] { return scheduler_.counts().waiting == 1; }));
  std::future<std::string> joiner = readInBackground(500);
  // The second read is joined to the starter's download before the starter is withdrawn.
  ASSERT_TRUE(eventually([&] { return joins_.load() == 1; }));

  stop.request_stop();
  EXPECT_THROW(starter.get(), CancellationError);
  // The joiner parks a download of its own, admitted once the blocker ends.
  ASSERT_TRUE(eventually(
      [&] { return scheduler_.counts().waiting == 1 && cache_->downloadsInFlight() == 1; }));
  releaseBlocker();
  EXPECT_EQ(joiner.get(), content.substr(500, 100));
  EXPECT_EQ(rangeRequests(), 1u);
  // The withdrawal is logged once, for the starter only.
  EXPECT_EQ(logLinesContaining("cache_fill_cancelled"), 1u);
  expectQuiet();
}

TEST_F(BlockCacheAdmissionTest, ViewerJoiningAParkedDownloadHasItAdmittedAtOnce) {
  const std::string content = putVersion("ver_parked", 2 * kMiB);
  std::future<std::string> background = readInBackground(0);
  ASSERT_TRUE(eventually([&] { return scheduler_.counts().waiting == 1; }));

  // The blocker stays active throughout: only the promotion admits it.
  EXPECT_EQ(cache_->read("ver_parked", 2 * kMiB, 10, 100, /*viewer=*/true),
            content.substr(10, 100));
  EXPECT_EQ(background.get(), content.substr(0, 100));
  EXPECT_EQ(rangeRequests(), 1u);
  // Joining is not a fetch of the viewer's own.
  EXPECT_FALSE(activity_.lastViewerFetch());
  // Once both reads finish, only the blocker remains active.
  EXPECT_EQ(scheduler_.counts().active, 1u);
}

// Sixty-four background reads at 1 MiB steps across a 64 MiB version all wait behind the blocker.
TEST_F(BlockCacheAdmissionTest, ManyParkedBackgroundReadsHoldNoDownloadThreads) {
  putVersion("ver_many", 64 * kMiB);
  std::vector<std::future<std::string>> reads;
  for (int i = 0; i < 64; ++i) {
    reads.push_back(std::async(std::launch::async, [this, i] {
      return cache_->read("ver_many", 64 * kMiB, i * kMiB, 10, /*viewer=*/false);
    }));
  }
  ASSERT_TRUE(eventually([&] { return scheduler_.counts().waiting == 64; }));
  // While they wait, the pool has started no thread for them.
  EXPECT_EQ(pool_.threadCount(), 0u);
  releaseBlocker();
  for (auto& read : reads) EXPECT_EQ(read.get().size(), 10u);
  EXPECT_EQ(rangeRequests(), 64u);
  // After release, each read makes its own range request, using at most 16 pool threads.
  EXPECT_LE(pool_.threadCount(), 16u);
  expectQuiet();
}

}  // namespace
}  // namespace varnel
