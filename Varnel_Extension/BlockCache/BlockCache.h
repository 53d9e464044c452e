#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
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
#include "Varnel_Extension/BlockCache/BlockFiles.h"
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
// guards the maps; it is never held across file or network I/O nor across a
// call into the scheduler or the URL source.
class BlockCache final : public VersionContentReader,
                         public std::enable_shared_from_this<BlockCache> {
 public:
  static constexpr std::int64_t kBlockSize = 1 << 20;
  static constexpr std::int64_t kDefaultCacheLimitBytes = 20'000'000'000;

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
                   std::int64_t length, bool viewer, std::stop_token stop = {});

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
  };

  // A read-ahead run's view of the blocks it fetches, kept for its
  // cancellation and end bookkeeping.
  struct ReadAheadRun {
    std::stop_source stop;
    std::vector<std::string> keys;
  };

  // A sequential viewer reader being followed for read-ahead.
  struct ReadStream {
    std::string versionId;
    std::int64_t fileSize = 0;
    std::int64_t startBlock = 0;
    MonotonicInstant startedAt;
    std::int64_t lastBlock = 0;
    MonotonicInstant lastReadAt;
    int reads = 1;
    std::int64_t queuedThrough = 0;
  };

  static std::string blockKey(const std::string& versionId, std::int64_t index);
  static std::int64_t expectedLength(std::int64_t fileSize, std::int64_t index);

  // One block, waited for: its bytes, empty past the end.
  Bytes block(const std::string& versionId, std::int64_t index, std::int64_t fileSize,
              Urgency urgency, bool viewer, bool retry, std::stop_token stop);
  // The part of block() that does not wait: a block file, a join or a new
  // download registered and handed to the scheduler.
  BlockRequest requestBlock(const std::string& versionId, std::int64_t index, std::int64_t fileSize,
                            Urgency urgency, bool viewer);
  // The part that waits, with the one repeated attempt after a joined
  // download was cancelled.
  Bytes awaitBlock(BlockRequest request, const std::string& versionId, std::int64_t index,
                   std::int64_t fileSize, Urgency urgency, bool viewer, bool retry,
                   std::stop_token stop);

  // The `wanted` bytes from position `skip` of the blocks' concatenation.
  static std::string assemble(const std::vector<BlockRequest>& blocks, std::int64_t skip,
                              std::int64_t wanted);
  void admit(const std::shared_ptr<Download>& download);
  void runDownload(const std::shared_ptr<Download>& download,
                   DownloadScheduler::Admission admission);
  void storeBlock(const std::string& bytes, const std::string& versionId, std::int64_t index);
  void clearPromotable(const std::string& key, DownloadId id);
  void finishTracking(const std::vector<std::string>& keys, DownloadId id);
  void completeDownload(const std::string& key, DownloadId id);

  APIClient::RangeRead fetchBytes(const std::string& versionId, std::int64_t offset,
                                  std::int64_t length);
  // Stores fetched bytes unless the version's size, told by the reply,
  // shows that the reading item's size was not the version's.
  void keepFetchedBlock(const Download& download, const APIClient::RangeRead& fetched);
  std::string signedReadURL(const std::string& versionId,
                            const std::optional<std::string>& replacing);
  // Drops the remembered URL of the version when it is still `url`.
  void forgetReadURL(const std::string& versionId, const std::string& url);

  // Read-ahead follows viewer reads; the read path tells it of each one.
  void noteRead(const std::string& versionId, std::int64_t fileSize, std::int64_t firstBlock,
                std::int64_t lastBlock, MonotonicInstant now) REQUIRES(mu_);
  // The size limit, read anew from cacheLimit_ at most every 5 s.
  std::int64_t currentCacheLimitBytes() REQUIRES(mu_);
  // Accounts bytes just written to the cache; the trigger of eviction scans.
  void noteStored(std::int64_t bytes) REQUIRES(mu_);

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
  std::optional<std::int64_t> cachedBytes_ GUARDED_BY(mu_);
  MonotonicInstant cachedBytesScannedAt_ GUARDED_BY(mu_);
  bool maintenanceRunning_ GUARDED_BY(mu_) = false;
  std::int64_t cacheLimitBytes_ GUARDED_BY(mu_) = kDefaultCacheLimitBytes;
  MonotonicInstant cacheLimitReadAt_ GUARDED_BY(mu_);
};

}  // namespace varnel
