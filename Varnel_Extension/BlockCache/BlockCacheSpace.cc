#include "Varnel_Extension/BlockCache/BlockCacheSpace.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <system_error>
#include <utility>

#include "Shared/Base/FileDescriptor.h"
#include "Shared/Support/SyncPoint.h"

namespace varnel {
namespace {

constexpr auto kRescanInterval = std::chrono::seconds(60);
// How much newer than known a file's modification date must be to count as
// used by another process (this process's own uses are recorded a moment
// after the file's date is set).
constexpr std::int64_t kForeignUseSeconds = 2;
// Files removed between two updates of the shared counter.
constexpr std::size_t kCounterBatch = 64;

bool earlier(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_nsec < b.tv_nsec;
}

struct timespec wallNow() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return now;
}

std::string spelled(const std::filesystem::path& root) {
  std::string top = root.string();
  while (top.size() > 1 && top.back() == '/') top.pop_back();
  return top;
}

void listFiles(int fd, const std::string& path, std::vector<BlockCacheSpace::CountedFile>& files,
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
      files.push_back(BlockCacheSpace::CountedFile{std::move(child), size, info.st_mtim});
    }
  }
  ::closedir(dir);
}

}  // namespace

std::vector<BlockCacheSpace::CountedFile> BlockCacheSpace::walk(const std::filesystem::path& root,
                                                                std::int64_t& total) {
  std::vector<CountedFile> files;
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return files;
  // Paths are spelled as the caches spell block files, so pins match.
  listFiles(fd, spelled(root), files, total);
  return files;
}

std::shared_ptr<BlockCacheSpace> BlockCacheSpace::forRoot(const std::filesystem::path& root,
                                                          BlockPins& pins) {
  static Mutex mu;
  static std::map<std::string, std::weak_ptr<BlockCacheSpace>> spaces;
  const std::string key = spelled(root.lexically_normal());
  MutexLock lock(mu);
  std::erase_if(spaces, [](const auto& entry) { return entry.second.expired(); });
  std::weak_ptr<BlockCacheSpace>& slot = spaces[key];
  std::shared_ptr<BlockCacheSpace> space = slot.lock();
  if (!space) {
    space = std::make_shared<BlockCacheSpace>(root, pins);
    slot = space;
  }
  return space;
}

BlockCacheSpace::BlockCacheSpace(std::filesystem::path root, BlockPins& pins)
    : root_(std::move(root)), counterPath_(spelled(root_) + "/" + kCounterName), pins_(pins) {
  {
    MutexLock lock(mu_);
    lastScan_ = std::chrono::steady_clock::now();
  }
  thread_ = std::jthread([this](std::stop_token stop) { run(std::move(stop)); });
}

BlockCacheSpace::~BlockCacheSpace() {
  thread_.request_stop();
  {
    MutexLock lock(mu_);
    wake_.notifyAll();
  }
  thread_.join();
}

template <typename Change>
std::int64_t BlockCacheSpace::updateCounter(const Change& change) {
  int fd = ::open(counterPath_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0 && errno == ENOENT) {
    // The folder was removed (the cache emptied): it starts again.
    std::error_code ignored;
    std::filesystem::create_directories(root_, ignored);
    fd = ::open(counterPath_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  }
  FileDescriptor file(fd);
  int locked = -1;
  if (fd >= 0) {
    while ((locked = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
    }
  }
  if (locked != 0) {
    MutexLock lock(mu_);
    unshared_ = std::max<std::int64_t>(0, change(unshared_));
    return unshared_;
  }
  std::int64_t value = 0;
  if (::pread(fd, &value, sizeof value, 0) != static_cast<ssize_t>(sizeof value)) value = 0;
  value = std::max<std::int64_t>(0, change(std::max<std::int64_t>(0, value)));
  if (::pwrite(fd, &value, sizeof value, 0) != static_cast<ssize_t>(sizeof value)) {
    MutexLock lock(mu_);
    unshared_ = value;
  }
  return value;  // the lock goes with the descriptor
}

void BlockCacheSpace::noteLimit(std::int64_t limit) {
  MutexLock lock(mu_);
  limit_ = limit;
}

void BlockCacheSpace::noteStored(const std::string& path, std::int64_t bytes, std::int64_t replaced,
                                 std::int64_t limit) {
  {
    MutexLock lock(mu_);
    limit_ = limit;
    auto found = entries_.find(path);
    if (found != entries_.end()) {
      order_.splice(order_.end(), order_, found->second);
      found->second->size = bytes;
      found->second->used = wallNow();
    } else {
      order_.push_back(Entry{path, bytes, wallNow()});
      entries_.emplace(order_.back().path, std::prev(order_.end()));
    }
  }
  const std::int64_t total = updateCounter([&](std::int64_t v) { return v + bytes - replaced; });
  if (total > limit) {
    // The store that passes the limit takes its own excess away before it
    // is done, so no number of writers outpaces eviction; the thread then
    // makes room down to 90 % for the stores to come.
    const Removal removal = removeDownTo(limit, total);
    MutexLock lock(mu_);
    removedByStores_.files += removal.files;
    removedByStores_.bytes += removal.bytes;
    due_ = true;
    wake_.notifyAll();
  }
}

void BlockCacheSpace::noteUsed(const std::string& path, std::int64_t size) {
  MutexLock lock(mu_);
  auto found = entries_.find(path);
  if (found != entries_.end()) {
    order_.splice(order_.end(), order_, found->second);
    found->second->used = wallNow();
    return;
  }
  // Stored by another process since the walk: now this one knows it too.
  order_.push_back(Entry{path, size, wallNow()});
  entries_.emplace(order_.back().path, std::prev(order_.end()));
}

std::int64_t BlockCacheSpace::usedBytes() {
  return updateCounter([](std::int64_t v) { return v; });
}

bool BlockCacheSpace::settled() const {
  MutexLock lock(mu_);
  return scanned_ && !due_ && !evicting_;
}

void BlockCacheSpace::run(std::stop_token stop) {
  scan();
  for (;;) {
    {
      MutexLock lock(mu_);
      // Over the limit already at the walk, the folder is evicted at once.
      while (!due_ && !stop.stop_requested()) wake_.wait(mu_, stop);
      if (stop.stop_requested()) return;
      due_ = false;
      evicting_ = true;
    }
    evictOverLimit();
    MutexLock lock(mu_);
    evicting_ = false;
  }
}

void BlockCacheSpace::scan() {
  const auto start = std::chrono::steady_clock::now();
  const std::int64_t before = updateCounter([](std::int64_t v) { return v; });
  std::int64_t total = 0;
  std::vector<CountedFile> files = walk(root_, total);
  std::stable_sort(files.begin(), files.end(), [](const CountedFile& a, const CountedFile& b) {
    return earlier(a.modified, b.modified);
  });
  // What other processes stored or evicted while the walk ran stays counted
  // on top of it (a file the walk saw as well counts twice until the next
  // walk: too much evicts a little early, never too late).
  const std::int64_t counted =
      updateCounter([&](std::int64_t v) { return total + std::max<std::int64_t>(0, v - before); });
  std::int64_t limit = 0;
  {
    MutexLock lock(mu_);
    // Found files are older than any this process stored or read since it
    // began, which keep their places at the recent end.
    for (auto file = files.rbegin(); file != files.rend(); ++file) {
      if (entries_.contains(file->path)) continue;
      order_.push_front(Entry{std::move(file->path), file->size, file->modified});
      entries_.emplace(order_.front().path, order_.begin());
    }
    scanned_ = true;
    lastScan_ = start;
    limit = limit_;
    if (limit > 0 && counted > limit) due_ = true;
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  logger_.info("cache_scan_complete",
               {LogField::num("files", static_cast<std::int64_t>(files.size())),
                LogField::num("remaining_bytes", counted), LogField::num("ms", elapsed.count())});
}

BlockCacheSpace::Removal BlockCacheSpace::removeDownTo(std::int64_t target, std::int64_t total) {
  Removal removal;
  removal.total = total;
  // Each known file is looked at once; what is passed over (pinned, used by
  // another process) moves to the recent end. A file is taken out of the
  // order while it is looked at, so two threads never take the same one. The
  // counter is taken down once per batch: reached per file, its lock would be
  // fought over with every store going on meanwhile.
  std::size_t remaining = 0;
  {
    MutexLock lock(mu_);
    remaining = order_.size();
  }
  std::int64_t unsubtracted = 0;
  std::size_t batch = 0;
  const auto settle = [&] {
    const std::int64_t removed = std::exchange(unsubtracted, 0);
    batch = 0;
    removal.total = updateCounter([&](std::int64_t v) { return v - removed; });
  };
  for (; remaining > 0 && removal.total - unsubtracted > target; --remaining) {
    Entry candidate;
    {
      MutexLock lock(mu_);
      if (order_.empty()) break;
      // The key lives in the entry, so the map lets go of it first.
      entries_.erase(order_.front().path);
      candidate = std::move(order_.front());
      order_.pop_front();
    }
    bool keep = pins_.contains(candidate.path);
    struct stat info {};
    const bool present = !keep && ::lstat(candidate.path.c_str(), &info) == 0;
    if (present && info.st_mtim.tv_sec > candidate.used.tv_sec + kForeignUseSeconds) keep = true;
    if (keep) {
      MutexLock lock(mu_);
      // A store or read of it meanwhile made an entry of its own.
      if (!entries_.contains(candidate.path)) {
        candidate.used = wallNow();
        order_.push_back(std::move(candidate));
        entries_.emplace(order_.back().path, std::prev(order_.end()));
      }
      continue;
    }
    // A file already gone (another process evicted it) is only forgotten.
    if (present && ::unlink(candidate.path.c_str()) == 0) {
      ++removal.files;
      removal.bytes += info.st_size;
      unsubtracted += info.st_size;
    }
    if (++batch == kCounterBatch) settle();
  }
  settle();
  return removal;
}

void BlockCacheSpace::evictOverLimit() {
  const auto start = std::chrono::steady_clock::now();
  std::int64_t limit = 0;
  {
    MutexLock lock(mu_);
    limit = limit_;
  }
  std::int64_t total = usedBytes();
  const std::int64_t target = limit / 10 * 9 + limit % 10 * 9 / 10;
  Removal removal;
  removal.total = total;
  // Woken by a store that passed the limit (and took its own excess away):
  // room down to 90 % spares the stores to come that work.
  if (limit > 0 && total > target) {
    TEST_SYNC_POINT("BlockCacheSpace::Evicting");
    removal = removeDownTo(target, total);
  }
  if (limit > 0 && removal.total > target) {
    // Nothing known here is left to take: the rest are files other
    // processes stored since the walk. Walk again, at most once a minute.
    bool walk = false;
    {
      MutexLock lock(mu_);
      walk = std::chrono::steady_clock::now() - lastScan_ >= kRescanInterval;
    }
    if (walk) {
      scan();
      const Removal more = removeDownTo(target, usedBytes());
      removal.files += more.files;
      removal.bytes += more.bytes;
      removal.total = more.total;
    }
  }
  {
    // What the stores over the limit removed themselves is told here too.
    MutexLock lock(mu_);
    removal.files += std::exchange(removedByStores_.files, 0);
    removal.bytes += std::exchange(removedByStores_.bytes, 0);
  }
  if (removal.files == 0) return;
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  logger_.info(
      "cache_evicted",
      {LogField::num("evicted", removal.files), LogField::num("bytes", removal.bytes),
       LogField::num("remaining_bytes", removal.total), LogField::num("ms", elapsed.count())});
}

}  // namespace varnel
