#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "Shared/Base/Logger.h"
#include "Shared/Base/Mutex.h"
#include "Shared/Base/ThreadAnnotations.h"
#include "Varnel_Extension/BlockCache/BlockPins.h"

namespace varnel {

// Keeps the shared "blocks" folder under the one cache limit, for every
// cache of this process over that folder, while other processes (the
// daemons of other Drives) fill the same folder.
//
// The folder's size is a counter in the hidden file ".usage" at its top,
// which every process adds the blocks it stores to and takes the files it
// evicts from, under an exclusive lock of the file: so each process sees what
// all of them stored, as they store it, without walking the folder. A
// removed folder (the host empties the cache) takes the file with it, and the
// next count starts again from nothing, as the folder does.
//
// Which files to evict: this process keeps the files it knows (those found by
// its walk of the folder when its first cache was made, and those it stored
// or read since) in order of last use. When a store takes the counter over the
// limit, a thread of its own removes the least recently used of them, down
// to 90 % of the limit. A file another process used since (its modification
// date is newer than known here) counts as used; a file a read has pinned
// stays. When this process knows nothing more to remove and the folder is
// still over the limit (what is left are files other processes stored since
// the walk), the folder is walked again, at most once a minute, which also
// sets the counter from what is really there.
//
// So the folder never holds much more than the limit: each process that
// stores evicts at once, and every byte stored is counted before the store
// that stored it is done.
//
// Thread-safe.
class BlockCacheSpace {
 public:
  // The space of `root` for this process: one per folder, shared by the
  // caches over it; the first call starts the walk. Kept while a cache
  // holds it.
  static std::shared_ptr<BlockCacheSpace> forRoot(const std::filesystem::path& root,
                                                  BlockPins& pins = BlockPins::shared());

  BlockCacheSpace(std::filesystem::path root, BlockPins& pins);
  ~BlockCacheSpace();
  BlockCacheSpace(const BlockCacheSpace&) = delete;
  BlockCacheSpace& operator=(const BlockCacheSpace&) = delete;

  // The cache limit as a cache has it now; over it, eviction starts.
  void noteLimit(std::int64_t limit);
  // A block file of `bytes` bytes was just moved into place at `path` (which
  // lies under the root), over a file of `replaced` bytes (0: none).
  // `limit`: the cache limit as the caller has it now.
  void noteStored(const std::string& path, std::int64_t bytes, std::int64_t replaced,
                  std::int64_t limit);
  // A block file of `size` bytes was just read (its modification date set
  // to now).
  void noteUsed(const std::string& path, std::int64_t size);

  // The counter: bytes under the root as counted by every process.
  std::int64_t usedBytes();
  // The walk at start is done, and no eviction is due or running.
  bool settled() const;

  // The name of the counter file at the top of the root.
  static constexpr const char* kCounterName = ".usage";

  // A regular file below a root, as a walk finds it.
  struct CountedFile {
    std::string path;
    std::int64_t size;
    struct timespec modified;
  };
  // Lists the regular files below `root` (spelled without a trailing "/"),
  // by logical size, and adds their sizes to `total`. Hidden names (the
  // temporaries of block writes, the counter) are neither listed nor
  // entered; links are not followed; what cannot be read is passed over.
  static std::vector<CountedFile> walk(const std::filesystem::path& root, std::int64_t& total);

 private:
  struct Entry {
    std::string path;
    std::int64_t size = 0;
    struct timespec used {};
  };
  using Order = std::list<Entry>;

  void run(std::stop_token stop);
  // Walks the root and merges what it finds (older than anything stored
  // since) into the known files; sets the counter from the walk.
  void scan();
  struct Removal {
    std::int64_t files = 0;
    std::int64_t bytes = 0;
    std::int64_t total = 0;  // the counter afterwards
  };
  // Removes known files, least recently used first, until the counter
  // (`total` now) is at most `target` or every known file was looked at.
  Removal removeDownTo(std::int64_t target, std::int64_t total);
  // Removes known files down to 90 % of the limit; walks the folder again
  // when that is not enough and the last walk is a minute old.
  void evictOverLimit();
  // Changes the counter file under its lock (creating it, and the root, when
  // missing: a missing file counts 0) to `change` of its value, never below
  // 0, and returns the new value. When the file cannot be reached, the
  // process counts on its own.
  template <typename Change>
  std::int64_t updateCounter(const Change& change);

  const std::filesystem::path root_;
  const std::string counterPath_;
  BlockPins& pins_;
  const Logger logger_{"cache"};

  mutable Mutex mu_;
  CondVar wake_;
  Order order_ GUARDED_BY(mu_);  // least recently used first
  // Keyed by the path held in the entry itself.
  std::unordered_map<std::string_view, Order::iterator> entries_ GUARDED_BY(mu_);
  std::int64_t limit_ GUARDED_BY(mu_) = 0;
  bool scanned_ GUARDED_BY(mu_) = false;
  bool due_ GUARDED_BY(mu_) = false;
  bool evicting_ GUARDED_BY(mu_) = false;
  std::chrono::steady_clock::time_point lastScan_ GUARDED_BY(mu_);
  Removal removedByStores_ GUARDED_BY(mu_);    // not yet logged
  std::int64_t unshared_ GUARDED_BY(mu_) = 0;  // the counter while its file cannot be reached
  std::jthread thread_;
};

}  // namespace varnel
