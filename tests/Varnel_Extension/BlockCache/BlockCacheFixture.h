#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "Varnel_Extension/BlockCache/BlockCache.h"
#include "Varnel_Extension/BlockCache/DownloadPool.h"
#include "Varnel_Extension/BlockCache/DownloadScheduler.h"
#include "Varnel_Extension/BlockCache/NetworkReadActivity.h"
#include "Varnel_Extension/BlockCache/SerialExecutor.h"
#include "tests/Shared/Client/ClientFixture.h"

namespace varnel::testing_support {

constexpr std::int64_t kMiB = BlockCache::kBlockSize;

// Content whose bytes tell their offset, so a misplaced block shows.
inline std::string offsetBytes(std::size_t size, unsigned seed = 0) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<char>((i * 31 + i / 4093 + seed * 17) & 0xff);
  }
  return bytes;
}

// Polls `done` until it holds or 20 s pass; a wait for another thread to
// reach a state, never a measure of speed.
template <typename F>
bool eventually(F&& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A signed-in client of the HTTPS stand-in, a block cache over a temporary
// "blocks" folder with its own scheduler, pool and read activity, and the
// Drive volume's URL source.
class BlockCacheFixture : public ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    signIn();
    char pattern[] = "/tmp/varnel-blocks-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    api_ = makeClient();
    cache_ = makeCache();
  }

  void TearDown() override {
    // Every download ends before the scheduler and pool go.
    if (cache_) {
      EXPECT_TRUE(eventually([&] { return cache_->downloadsInFlight() == 0; }));
      // A scan logs its end; the log capture goes with the fixture.
      EXPECT_TRUE(eventually([&] { return !cache_->scanRunning(); }));
    }
    cache_.reset();
    ClientFixture::TearDown();
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  std::shared_ptr<BlockCache> makeCache(std::string driveId = "drv_1",
                                        BlockCache::SignReadURL sign = {},
                                        BlockCache::Clocks clocks = {},
                                        BlockCache::CacheLimit limit = {}) {
    if (!limit) limit = [] { return std::int64_t{5'000'000'000}; };
    if (!sign) {
      sign = [this](const std::string& versionId, const std::optional<std::string>&) {
        return BlockCache::fetchReadURL(*api_, "org_1", "drv_1", versionId);
      };
    }
    return BlockCache::create(root_, api_, std::move(sign), activity_, scheduler_,
                              std::move(driveId), std::move(limit), pool_, std::move(clocks));
  }

  std::string putVersion(const std::string& versionId, std::size_t size, unsigned seed = 0) {
    std::string bytes = offsetBytes(size, seed);
    service_.model().putContentVersion(versionId, bytes);
    return bytes;
  }

  std::size_t rangeRequests() const { return service_.requestCount("/content/"); }
  std::size_t urlRequests() const { return service_.requestCount("/api/organizations/"); }

  std::size_t logLinesContaining(const std::string& text) {
    std::size_t count = 0;
    for (const std::string& line : logLines()) {
      if (line.find(text) != std::string::npos) ++count;
    }
    return count;
  }

  // cache_fill_failed lines with this reason.
  std::size_t fillFailures(const std::string& reason) {
    std::size_t count = 0;
    for (const std::string& line : logLines()) {
      if (line.rfind("cache_fill_failed ", 0) == 0 &&
          line.find("reason=" + reason) != std::string::npos) {
        ++count;
      }
    }
    return count;
  }

  // Nothing admitted, parked or registered any more.
  void expectQuiet() {
    EXPECT_TRUE(eventually([&] {
      DownloadScheduler::Counts counts = scheduler_.counts();
      return counts.active == 0 && counts.waiting == 0 && cache_->downloadsInFlight() == 0;
    }));
  }

  std::filesystem::path root_;
  SerialExecutor executor_;
  DownloadScheduler scheduler_{
      monotonicNow, [this](std::function<void()> job) { executor_.post(std::move(job)); }};
  NetworkReadActivity activity_;
  DownloadPool pool_{16};
  std::shared_ptr<APIClient> api_;
  std::shared_ptr<BlockCache> cache_;
};

}  // namespace varnel::testing_support
