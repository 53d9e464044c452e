// The cache limit of BlockCache and the eviction scans that keep the shared
// "blocks" folder under it.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <utility>

#include "Shared/Base/FileDescriptor.h"
#include "Shared/Support/SyncPoint.h"
#include "Varnel_Extension/BlockCache/BlockCache.h"

namespace varnel {
namespace {

constexpr auto kRescanInterval = std::chrono::seconds(60);
// Scans run below the priority of reads, as background maintenance.
constexpr int kScanNiceness = 10;

struct CountedFile {
  std::string path;
  std::int64_t size;
  struct timespec modified;
};

bool earlier(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_nsec < b.tv_nsec;
}

// Lists the regular files below the open folder `fd` (named `path`), depth
// first. Hidden names (a dot first: the temporaries of block writes) are
// neither listed nor entered; links are not followed. A folder or file that
// cannot be read is passed over.
void listFiles(int fd, const std::string& path, std::vector<CountedFile>& files,
               std::int64_t& total) {
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return;
  }
  while (const struct dirent* entry = ::readdir(dir)) {
    const char* name = entry->d_name;
    if (name[0] == '.') continue;
    const unsigned char type = entry->d_type;
    if (type != DT_UNKNOWN && type != DT_REG && type != DT_DIR) continue;
    struct stat info {};
    if (::fstatat(::dirfd(dir), name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    std::string child = path + "/" + name;
    if (S_ISDIR(info.st_mode)) {
      const int sub = ::openat(::dirfd(dir), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) listFiles(sub, child, files, total);
    } else if (S_ISREG(info.st_mode)) {
      // The logical size: a sparse file counts as long as it reads.
      const std::int64_t size = std::max<std::int64_t>(0, info.st_size);
      total += size;
      files.push_back(CountedFile{std::move(child), size, info.st_mtim});
    }
  }
  ::closedir(dir);
}

}  // namespace

BlockCache::EvictionResult BlockCache::evict(const std::filesystem::path& root, std::int64_t limit,
                                             const BlockPins& pins) {
  EvictionResult result;
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return result;
  std::vector<CountedFile> files;
  std::int64_t total = 0;
  // Paths are spelled as the caches spell block files, so pins match.
  std::string top = root.string();
  while (top.size() > 1 && top.back() == '/') top.pop_back();
  listFiles(fd, top, files, total);
  result.files = files.size();
  if (total <= limit) {
    result.remainingBytes = total;
    return result;
  }

  const std::int64_t target = limit / 10 * 9 + limit % 10 * 9 / 10;
  std::stable_sort(files.begin(), files.end(), [](const CountedFile& a, const CountedFile& b) {
    return earlier(a.modified, b.modified);
  });
  TEST_SYNC_POINT("BlockCache::EvictionListed");
  for (const CountedFile& file : files) {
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

void BlockCache::noteStored(std::int64_t bytes) {
  const std::int64_t limit = currentCacheLimitBytes();
  const MonotonicInstant now = clocks_.now();
  if (cachedBytes_) {
    *cachedBytes_ += bytes;
    if (*cachedBytes_ <= limit && now - cachedBytesScannedAt_ < kRescanInterval) return;
  }
  if (maintenanceRunning_) return;
  maintenanceRunning_ = true;
  cachedBytesScannedAt_ = now;

  // The walk and the deletions run off every lock and below the priority of
  // reads; the scan holds the cache weakly, so a released cache is not kept
  // alive by it and gets no result.
  std::weak_ptr<BlockCache> weak = weak_from_this();
  std::thread([weak, root = root_, limit, logger = logger_, &pins = pins_] {
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), kScanNiceness);
    const auto start = MonotonicClock::now();
    const EvictionResult result = evict(root, limit, pins);
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(MonotonicClock::now() - start);
    logger.info("cache_scan_complete",
                {LogField::num("files", static_cast<std::int64_t>(result.files)),
                 LogField::num("evicted", static_cast<std::int64_t>(result.evicted)),
                 LogField::num("remaining_bytes", result.remainingBytes),
                 LogField::num("ms", elapsed.count())});
    if (std::shared_ptr<BlockCache> cache = weak.lock()) {
      MutexLock lock(cache->mu_);
      cache->cachedBytes_ = result.remainingBytes;
      cache->maintenanceRunning_ = false;
    }
  }).detach();
}

std::optional<std::int64_t> BlockCache::cachedBytesEstimate() const {
  MutexLock lock(mu_);
  return cachedBytes_;
}

bool BlockCache::scanRunning() const {
  MutexLock lock(mu_);
  return maintenanceRunning_;
}

}  // namespace varnel
