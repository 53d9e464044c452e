// The cache limit of BlockCache, the accounting of what it stores, and the
// whole-folder eviction pass.
#include <unistd.h>

#include <algorithm>

#include "Shared/Support/SyncPoint.h"
#include "Varnel_Extension/BlockCache/BlockCache.h"

namespace varnel {

BlockCache::EvictionResult BlockCache::evict(const std::filesystem::path& root, std::int64_t limit,
                                             const BlockPins& pins) {
  EvictionResult result;
  std::int64_t total = 0;
  std::vector<BlockCacheSpace::CountedFile> files = BlockCacheSpace::walk(root, total);
  result.files = files.size();
  if (total <= limit) {
    result.remainingBytes = total;
    return result;
  }

  const std::int64_t target = limit / 10 * 9 + limit % 10 * 9 / 10;
  std::stable_sort(
      files.begin(), files.end(),
      [](const BlockCacheSpace::CountedFile& a, const BlockCacheSpace::CountedFile& b) {
        return a.modified.tv_sec != b.modified.tv_sec ? a.modified.tv_sec < b.modified.tv_sec
                                                      : a.modified.tv_nsec < b.modified.tv_nsec;
      });
  TEST_SYNC_POINT("BlockCache::EvictionListed");
  for (const BlockCacheSpace::CountedFile& file : files) {
    if (total <= target) break;
    // A block a read is using stays; it is the most recently used anyway,
    // and the scan goes on with the next oldest.
    if (pins.contains(file.path)) continue;
    // A file another scan removed first still counts as evicted.
    (void)::unlink(file.path.c_str());
    total -= file.size;
    ++result.evicted;
  }
  result.remainingBytes = total;
  return result;
}

std::int64_t BlockCache::currentCacheLimitBytes() {
  const MonotonicInstant now = clocks_.now();
  if (now - cacheLimitReadAt_ >= kCacheLimitRereadInterval) {
    cacheLimitBytes_ = cacheLimit_();
    cacheLimitReadAt_ = now;
  }
  return cacheLimitBytes_;
}

void BlockCache::noteStored(const std::filesystem::path& path, std::int64_t bytes,
                            std::int64_t replaced) {
  std::int64_t limit = 0;
  {
    MutexLock lock(mu_);
    limit = currentCacheLimitBytes();
  }
  space_->noteStored(path.string(), bytes, replaced, limit);
}

std::optional<std::int64_t> BlockCache::cachedBytesEstimate() const { return space_->usedBytes(); }

bool BlockCache::scanRunning() const { return !space_->settled(); }

}  // namespace varnel
