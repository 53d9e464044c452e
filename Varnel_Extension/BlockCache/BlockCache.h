#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "Shared/Base/Date.h"
#include "Shared/Base/Logger.h"
#include "Shared/Base/Mutex.h"
#include "Shared/Base/ThreadAnnotations.h"
#include "Shared/Client/APIClient.h"
#include "Shared/Client/StorageTransport.h"
#include "Varnel_Extension/BlockCache/BlockCacheSpace.h"
#include "Varnel_Extension/BlockCache/BlockFiles.h"
#include "Varnel_Extension/BlockCache/BlockPins.h"
#include "Varnel_Extension/BlockCache/DownloadId.h"
#include "Varnel_Extension/BlockCache/DownloadPool.h"
#include "Varnel_Extension/BlockCache/DownloadScheduler.h"
#include "Varnel_Extension/BlockCache/MonotonicClock.h"
#include "Varnel_Extension/BlockCache/NetworkReadActivity.h"
#include "Varnel_Extension/BlockCache/SignedReadURL.h"
#include "Varnel_Extension/BlockCache/VersionContentReader.h"

namespace varnel {

// Time sources of a BlockCache: the monotonic clock of reads and limits, the
// wall clock that signed URL expiries are compared with. Tests fix them.
struct BlockCacheClocks {
  MonotonicNow now = monotonicNow;
  std::function<Date()> wallClock = [] { return Date::now(); };
};

// Serves byte ranges of remote content versions to a volume, in 1 MiB blocks
// kept as block files of the volume's Drive under the shared "blocks" folder
// (see BlockFiles). A read takes each block from its block file, joins the
// download of it already running for the same block length (an item of
// another size sharing the version has its own), or starts a download:
// admitted by the process-wide DownloadScheduler, fetched with one range
// read of a signed URL, its slot returned with the byte count, and stored as
// a block file.
//
// Ownership: made shared (create()); every download holds the cache, so it
// lives until its volume lets go of it and its last download has ended.
// Nothing is cancelled when the volume lets go.
//
// Thread-safe: read() may be called from any number of threads. A read blocks
// its caller until its blocks are there; downloads run on the DownloadPool,
// and a download waiting for admission holds no thread. One internal lock
// guards the maps; it is never held across network I/O nor across a call into
// the scheduler or the URL source, and across file I/O only for the
// existence tests of block files when read-ahead plans a window.
//
// Read-ahead: viewer reads are followed as read streams (at most 16); from
// a stream's second read on, when that read begins exactly where the
// stream's reads had reached (a random reader that lands near a stream by
// chance does not), the
// blocks its reader reaches within 10 s at its measured rate (a window of 32
// to 256 blocks) are fetched ahead, one block per request near the reader and
// up to 8 farther out, each run admitted as
// one read-ahead download due when its first block is needed. A run no live
// stream wants any more is dropped before it sends its request.
//
// Limit: the shared folder's size is counted as blocks are stored and
// evicted, by every process over it (see BlockCacheSpace); a store that takes
// it over the limit (read from cacheLimit at most every 5 s) has the least
// recently used files removed at once, down to 90 % of the limit. The folder
// is walked when the process's first cache over it is made.
class BlockCache final : public VersionContentReader,
                         public std::enable_shared_from_this<BlockCache> {
 public:
  static constexpr std::int64_t kBlockSize = 1 << 20;
  static constexpr std::int64_t kDefaultCacheLimitBytes = 20'000'000'000;
  static constexpr std::chrono::seconds kCacheLimitRereadInterval{5};

  // The source of signed read URLs: a version identifier and the URL storage
  // has just refused (or none); returns a URL for that version or throws.
  // Called from download threads, at the same time for different versions,
  // never twice at once for one version of one cache.
  using SignReadURL = std::function<SignedReadURL(const std::string& versionId,
                                                  const std::optional<std::string>& replacing)>;
  // The cache size limit in bytes; must not fail.
  using CacheLimit = std::function<std::int64_t()>;

  using Clocks = BlockCacheClocks;

  // `root` the "blocks" folder (the volume creates it); `driveId` names the
  // Drive's folder under it. The scheduler, read activity and pool must
  // outlive the cache and its downloads (the process-wide ones do).
  static std::shared_ptr<BlockCache> create(
      std::filesystem::path root, std::shared_ptr<APIClient> api, SignReadURL signReadURL,
      NetworkReadActivity& readActivity, DownloadScheduler& scheduler, std::string driveId,
      CacheLimit cacheLimit, DownloadPool& pool = DownloadPool::shared(), Clocks clocks = {});

  // The bytes of [offset, min(offset + length, fileSize)) of the version.
  // Empty, without any fetch, when offset or length is negative, length is 0
  // or offset is at or past fileSize. `viewer`: a user waits on the read; its
  // downloads are blocking and it stamps the read activity when it starts
  // one. Otherwise the read is background work whose downloads are read-ahead
  // due 10 s from now.
  //
  // Throws StorageClientError::invalidResponse when offset + length
  // overflows; the service client's errors (StorageClientError) of a block
  // that could not be fetched, after the read's other blocks have finished.
  //
  // `stop`: once requested, the read stops waiting and throws
  // CancellationError at once. A download it started that still waits for
  // admission is withdrawn (a read that joined it starts its own); a running
  // fetch is never cut short, and goes on for the reads that joined it. A
  // cancelled read does not retry a joined download that was cancelled.
  std::string read(const std::string& versionId, std::int64_t fileSize, std::int64_t offset,
                   std::int64_t length, bool viewer, const std::stop_token& stop = {});

  // The same read, its bytes written to `destination` (room for `length`
  // bytes) instead of returned; returns their count. A block file is read
  // straight into it.
  std::int64_t readInto(const std::string& versionId, std::int64_t fileSize, std::int64_t offset,
                        std::int64_t length, bool viewer, const std::stop_token& stop,
                        char* destination);

  // The same read when every block it needs is on disk: read from the block
  // files into `destination` at once, never waiting on the network; nothing
  // (and nothing fetched) when a block is missing. Its caller may then serve
  // the read on its own thread.
  std::optional<std::int64_t> readIfStored(const std::string& versionId, std::int64_t fileSize,
                                           std::int64_t offset, std::int64_t length, bool viewer,
                                           char* destination);

  // A part of a stored block file that a read's bytes are in: [offset,
  // offset + length) of `file`, which `pin` holds against eviction for as
  // long as the span lives. Block files never change in place, so those
  // bytes stay as they were found.
  struct StoredSpan {
    std::shared_ptr<const BlockFiles::File> file;
    std::shared_ptr<const BlockPins::Pin> pin;
    std::int64_t offset = 0;
    std::int64_t length = 0;
  };
  // The same read when every block it needs is on disk, as the parts of
  // block files that hold its bytes, in order, none of them read (a reply
  // may hand them to the kernel by splice); nothing when a block is missing.
  std::optional<std::vector<StoredSpan>> storedSpans(const std::string& versionId,
                                                     std::int64_t fileSize, std::int64_t offset,
                                                     std::int64_t length, bool viewer);

  // VersionContentReader: the background read above.
  std::string read(const std::string& versionId, std::int64_t fileSize, std::int64_t offset,
                   std::int64_t length) override;

  // A Drive volume's URL source: GET of
  // "/api/organizations/<org>/storage/versions/<version>/read-url?driveId=<drive>&disposition=attachment"
  // (identifiers percent-encoded). Throws StorageClientError::invalidResponse
  // when the reply's "read"."url" is absent or not a URL; the client's and
  // the decoder's (DecodingError) errors unchanged.
  static SignedReadURL fetchReadURL(StorageTransport& api, const std::string& organizationId,
                                    const std::string& driveId, const std::string& versionId);

  // The block file of a block of this cache's Drive.
  std::filesystem::path blockFilePath(const std::string& versionId, std::int64_t index) const;

  // Observation, for tests: downloads registered and not yet completed.
  std::size_t downloadsInFlight() const;
  // The bytes under the root as counted by every process, and whether the
  // walk at start or an eviction is still to come or running.
  std::optional<std::int64_t> cachedBytesEstimate() const;
  bool scanRunning() const;

  struct EvictionResult {
    std::int64_t remainingBytes = 0;  // counted files left in place
    std::size_t files = 0;            // files counted
    std::size_t evicted = 0;          // files deleted or tried
  };
  // Counts every regular file below `root` by its logical size (hidden
  // names, which block writes use for their temporaries, are neither counted
  // nor entered; links are not followed) and, when the total passes `limit`,
  // deletes files least recently modified first until it is at most 90 % of
  // `limit`. Files pinned in `pins` (a read is using them) are passed over.
  // Folders stay. Uses no cache state and never throws; any thread.
  static EvictionResult evict(const std::filesystem::path& root, std::int64_t limit,
                              const BlockPins& pins = BlockPins::shared());

  ~BlockCache() override;
  BlockCache(const BlockCache&) = delete;
  BlockCache& operator=(const BlockCache&) = delete;

 private:
  struct PrivateTag {};

 public:
  BlockCache(PrivateTag, std::filesystem::path root, std::shared_ptr<APIClient> api,
             SignReadURL signReadURL, NetworkReadActivity& readActivity,
             DownloadScheduler& scheduler, std::string driveId, CacheLimit cacheLimit,
             DownloadPool& pool, Clocks clocks);

 private:
  class Download;
  struct RunPlan;
  class URLLookup;
  using Bytes = std::shared_ptr<const std::string>;
  using Urgency = DownloadScheduler::Urgency;

  // One block of a read: its block file, its bytes at once (past the end),
  // or the download that produces them.
  struct BlockRequest {
    std::shared_ptr<const BlockFiles::File> file;
    Bytes bytes;
    std::shared_ptr<Download> download;
    bool started = false;  // this read registered the download
    BlockPins::Pin pin;    // holds `file` against eviction
  };

  // A read-ahead run's view of the blocks it fetches, kept for its
  // cancellation and end bookkeeping.
  struct ReadAheadRun {
    std::stop_source stop;
    std::vector<std::string> keys;
  };

  // A viewer reader being followed for read-ahead. `lastEnd` is the farthest
  // byte its reads reached; `sequentialReads` counts its reads in a row that
  // began exactly there (reads arriving out of order within the same or the
  // next block neither count nor break the count).
  struct ReadStream {
    std::string versionId;
    std::int64_t fileSize = 0;
    std::int64_t startBlock = 0;
    MonotonicInstant startedAt;
    std::int64_t lastBlock = 0;
    MonotonicInstant lastReadAt;
    std::int64_t lastEnd = 0;
    int sequentialReads = 0;
    std::int64_t queuedThrough = 0;
    // The last block whose file the disk was asked to read ahead.
    std::int64_t warmedThrough = -1;
  };

  static bool isCancellation(const std::exception_ptr& error);
  // The reason a fill failure is logged with: the client error's code, else
  // the kind of error.
  static std::string failureReason(const std::exception_ptr& error);
  static std::string blockKey(const std::string& versionId, std::int64_t index);
  static std::int64_t expectedLength(std::int64_t fileSize, std::int64_t index);

  // One block, waited for: its bytes, empty past the end.
  Bytes block(const std::string& versionId, std::int64_t index, std::int64_t fileSize,
              Urgency urgency, bool viewer, bool retry, std::stop_token stop);
  // The block's file, opened and pinned, when it is on disk at its length.
  std::optional<BlockRequest> storedBlock(const std::string& versionId, std::int64_t index,
                                          std::int64_t expected,
                                          BlockFiles::OpenResult* opened = nullptr);
  // Follows a viewer read's stream and launches the read-ahead it plans.
  void followViewerRead(const std::string& versionId, std::int64_t fileSize, std::int64_t offset,
                        std::int64_t end, MonotonicInstant now) EXCLUDES(mu_);
  // The part of block() that does not wait: a block file, a join or a new
  // download registered and handed to the scheduler.
  BlockRequest requestBlock(const std::string& versionId, std::int64_t index, std::int64_t fileSize,
                            Urgency urgency, bool viewer);
  // The part that waits, with the one repeated attempt after a joined
  // download was cancelled.
  Bytes awaitBlock(BlockRequest request, const std::string& versionId, std::int64_t index,
                   std::int64_t fileSize, Urgency urgency, bool viewer, bool retry,
                   std::stop_token stop);

  // Writes the `wanted` bytes from position `skip` of the blocks'
  // concatenation to `destination`; returns how many there were.
  static std::int64_t assemble(const std::vector<BlockRequest>& blocks, std::int64_t skip,
                               std::int64_t wanted, char* destination);
  void admit(const std::shared_ptr<Download>& download);
  void runDownload(const std::shared_ptr<Download>& download,
                   DownloadScheduler::Admission admission);
  void storeBlock(std::string_view bytes, const std::string& versionId, std::int64_t index);
  void clearPromotable(const std::string& key, DownloadId id);
  void finishTracking(const std::vector<std::string>& keys, DownloadId id);
  void completeDownload(const std::string& key, DownloadId id);

  // With `consume`, the bytes go to it as they arrive (see APIClient).
  APIClient::RangeRead fetchBytes(const std::string& versionId, std::int64_t offset,
                                  std::int64_t length,
                                  const RangeReadCollector::BodyConsumer& consume = {});
  // Stores fetched bytes unless the version's size, told by the reply,
  // shows that the reading item's size was not the version's.
  void keepFetchedBlock(const Download& download, const APIClient::RangeRead& fetched);
  std::string signedReadURL(const std::string& versionId,
                            const std::optional<std::string>& replacing);
  // Drops the remembered URL of the version when it is still `url`.
  void forgetReadURL(const std::string& versionId, const std::string& url);

  // Read-ahead follows viewer reads; the read path tells it of each one.
  // Runs it launches are registered here and handed to admitRuns() once
  // the lock is released.
  // Block files a sequential reader is about to reach are named in `warm`,
  // for warmStoredBlocks() once the lock is released.
  void noteRead(const std::string& versionId, std::int64_t fileSize, std::int64_t offset,
                std::int64_t end, MonotonicInstant now,
                std::vector<std::shared_ptr<RunPlan>>& launched,
                std::vector<std::filesystem::path>& warm) REQUIRES(mu_);
  // Asks the disk to read the stored blocks just ahead of a stream into the
  // page cache, so a warm reader's next blocks are not each a wait on the
  // disk in turn. The advice costs the page cache's bookkeeping of a whole
  // block, so it runs on the pool, not on the reader's thread.
  void planWarmBlocks(ReadStream& stream, std::vector<std::filesystem::path>& warm) REQUIRES(mu_);
  static void warmStoredBlocks(const std::vector<std::filesystem::path>& files);
  void scheduleReadAhead(ReadStream& stream, MonotonicInstant now,
                         std::vector<std::shared_ptr<RunPlan>>& launched) REQUIRES(mu_);
  std::shared_ptr<RunPlan> startReadAheadRun(const std::string& versionId, std::int64_t fileSize,
                                             std::int64_t first, std::int64_t last,
                                             MonotonicInstant neededAt) REQUIRES(mu_);
  void admitRuns(const std::vector<std::shared_ptr<RunPlan>>& runs) EXCLUDES(mu_);
  void runReadAhead(const std::shared_ptr<RunPlan>& plan, DownloadScheduler::Admission admission);
  // `bytes`: per block of the run, what a reader that joined it gets (none
  // for a block nobody had joined when the run took its bytes).
  void endReadAheadRun(const RunPlan& plan, const std::vector<Bytes>& bytes,
                       const std::exception_ptr& error) EXCLUDES(mu_);
  // Which of the run's blocks a reader has joined.
  std::vector<bool> joinedBlocks(const RunPlan& plan) const EXCLUDES(mu_);
  // Withdraws the parked runs that no reader joined and no live stream wants.
  void trimReadAheadRuns(MonotonicInstant now) REQUIRES(mu_);
  bool owns(const std::string& key, DownloadId id) const REQUIRES(mu_);
  bool wanted(const std::string& versionId, std::int64_t index, MonotonicInstant now) const
      REQUIRES(mu_);
  // The size limit, read anew from cacheLimit_ at most every 5 s.
  std::int64_t currentCacheLimitBytes() REQUIRES(mu_);
  // Accounts a block file of `bytes` just moved into place over one of
  // `replaced` bytes; the trigger of eviction.
  void noteStored(const std::filesystem::path& path, std::int64_t bytes, std::int64_t replaced)
      EXCLUDES(mu_);

  const std::filesystem::path root_;
  const std::shared_ptr<APIClient> api_;
  const SignReadURL signReadURL_;
  NetworkReadActivity& readActivity_;
  DownloadScheduler& scheduler_;
  const std::string driveId_;
  const Logger logger_{"cache"};
  const CacheLimit cacheLimit_;
  DownloadPool& pool_;
  const Clocks clocks_;
  BlockPins& pins_ = BlockPins::shared();
  const std::shared_ptr<BlockCacheSpace> space_;

  mutable Mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Download>> inFlight_ GUARDED_BY(mu_);
  std::unordered_map<std::string, DownloadId> promotable_ GUARDED_BY(mu_);
  std::unordered_set<DownloadId> waitingForSlot_ GUARDED_BY(mu_);
  std::unordered_map<std::string, std::pair<std::string, std::int64_t>> unclaimedReadAhead_
      GUARDED_BY(mu_);
  std::unordered_map<DownloadId, ReadAheadRun> readAheadRuns_ GUARDED_BY(mu_);
  std::vector<ReadStream> streams_ GUARDED_BY(mu_);
  std::unordered_map<std::string, SignedReadURL> readURLs_ GUARDED_BY(mu_);
  std::unordered_map<std::string, std::shared_ptr<URLLookup>> readURLLookups_ GUARDED_BY(mu_);
  std::int64_t cacheLimitBytes_ GUARDED_BY(mu_) = kDefaultCacheLimitBytes;
  MonotonicInstant cacheLimitReadAt_ GUARDED_BY(mu_);
};

}  // namespace varnel
