#include "Varnel_Extension/BlockCache/BlockCache.h"

#include <algorithm>
#include <cstring>
#include <system_error>
#include <utility>

#include "Shared/Base/Concat.h"
#include "Shared/Records/StorageClientError.h"
#include "Shared/Support/CancellationError.h"
#include "Shared/Support/SyncPoint.h"
#include "Varnel_Extension/BlockCache/BlockCacheDownload.h"
#include "Varnel_Extension/BlockCache/BlockFiles.h"

namespace varnel {
namespace {

using Admission = DownloadScheduler::Admission;

constexpr auto kBackgroundLead = std::chrono::seconds(10);
constexpr auto kSlowViewerRead = std::chrono::milliseconds(250);

}  // namespace

bool BlockCache::isCancellation(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const CancellationError&) {
    return true;
  } catch (...) {
    return false;
  }
}

// The reason a fill failure is logged with: the client error's code, else
// the kind of error.
std::string BlockCache::failureReason(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const StorageClientError& e) {
    return e.code();
  } catch (const Error& e) {
    return e.errorDomain();
  } catch (...) {
    return "unknown";
  }
}

std::shared_ptr<BlockCache> BlockCache::create(
    std::filesystem::path root, std::shared_ptr<APIClient> api, SignReadURL signReadURL,
    NetworkReadActivity& readActivity, DownloadScheduler& scheduler, std::string driveId,
    CacheLimit cacheLimit, DownloadPool& pool, Clocks clocks) {
  return std::make_shared<BlockCache>(
      PrivateTag{}, std::move(root), std::move(api), std::move(signReadURL), readActivity,
      scheduler, std::move(driveId), std::move(cacheLimit), pool, std::move(clocks));
}

BlockCache::BlockCache(PrivateTag, std::filesystem::path root, std::shared_ptr<APIClient> api,
                       SignReadURL signReadURL, NetworkReadActivity& readActivity,
                       DownloadScheduler& scheduler, std::string driveId, CacheLimit cacheLimit,
                       DownloadPool& pool, Clocks clocks)
    : root_(std::move(root)),
      api_(std::move(api)),
      signReadURL_(std::move(signReadURL)),
      readActivity_(readActivity),
      scheduler_(scheduler),
      driveId_(std::move(driveId)),
      cacheLimit_(std::move(cacheLimit)),
      pool_(pool),
      clocks_(std::move(clocks)),
      space_(BlockCacheSpace::forRoot(root_, pins_)) {
  MutexLock lock(mu_);
  // So that this first use reads the limit.
  cacheLimitReadAt_ = clocks_.now() - kCacheLimitRereadInterval;
  space_->noteLimit(currentCacheLimitBytes());
}

BlockCache::~BlockCache() = default;

std::string BlockCache::read(const std::string& versionId, std::int64_t fileSize,
                             std::int64_t offset, std::int64_t length) {
  return read(versionId, fileSize, offset, length, /*viewer=*/false);
}

std::string BlockCache::read(const std::string& versionId, std::int64_t fileSize,
                             std::int64_t offset, std::int64_t length, bool viewer,
                             const std::stop_token& stop) {
  if (offset < 0 || length < 0) return {};
  if (offset >= fileSize || length == 0) return {};
  std::string result(static_cast<std::size_t>(std::min(length, fileSize - offset)), '\0');
  result.resize(static_cast<std::size_t>(
      readInto(versionId, fileSize, offset, length, viewer, stop, result.data())));
  return result;
}

std::int64_t BlockCache::readInto(const std::string& versionId, std::int64_t fileSize,
                                  std::int64_t offset, std::int64_t length, bool viewer,
                                  const std::stop_token& stop, char* destination) {
  if (offset < 0 || length < 0) return 0;
  if (offset >= fileSize || length == 0) return 0;
  std::int64_t requestedEnd = 0;
  if (__builtin_add_overflow(offset, length, &requestedEnd)) {
    throw StorageClientError::invalidResponse();
  }
  const std::int64_t end = std::min(requestedEnd, fileSize);
  const std::int64_t first = offset / kBlockSize;
  const std::int64_t last = std::max(first, (end - 1) / kBlockSize);

  const MonotonicInstant start = clocks_.now();
  const Urgency urgency =
      viewer ? Urgency::blocking() : Urgency::readAhead(start + kBackgroundLead);
  if (viewer) followViewerRead(versionId, fileSize, offset, end, start);

  // Every block is asked for before any is waited on, so the missing ones
  // download side by side while the present ones are opened.
  const auto count = static_cast<std::size_t>(last - first + 1);
  std::vector<BlockRequest> requests;
  requests.reserve(count);
  for (std::int64_t index = first; index <= last; ++index) {
    requests.push_back(requestBlock(versionId, index, fileSize, urgency, viewer));
  }
  // A failed block fails the read only once the others have ended, so their
  // bytes are stored for later reads and nothing outlives the read unseen.
  std::exception_ptr failure;
  for (std::size_t k = 0; k < count; ++k) {
    if (!requests[k].download) continue;
    const std::int64_t index = first + static_cast<std::int64_t>(k);
    BlockRequest pending = std::exchange(requests[k], BlockRequest{});
    try {
      requests[k].bytes = awaitBlock(std::move(pending), versionId, index, fileSize, urgency,
                                     viewer, /*retry=*/false, stop);
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);

  if (viewer) {
    const auto elapsed = clocks_.now() - start;
    if (elapsed >= kSlowViewerRead) {
      logger_.info(
          "cache_viewer_read_slow",
          {LogField::num("ms",
                         std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()),
           LogField::num("blocks", static_cast<std::int64_t>(count))});
    }
  }
  return assemble(requests, offset - first * kBlockSize, end - offset, destination);
}

std::optional<std::int64_t> BlockCache::readIfStored(const std::string& versionId,
                                                     std::int64_t fileSize, std::int64_t offset,
                                                     std::int64_t length, bool viewer,
                                                     char* destination) {
  std::optional<std::vector<StoredSpan>> spans =
      storedSpans(versionId, fileSize, offset, length, viewer);
  if (!spans) return std::nullopt;
  std::int64_t count = 0;
  for (const StoredSpan& span : *spans) {
    span.file->readAt(destination + count, span.length, span.offset);
    count += span.length;
  }
  return count;
}

std::optional<std::vector<BlockCache::StoredSpan>> BlockCache::storedSpans(
    const std::string& versionId, std::int64_t fileSize, std::int64_t offset, std::int64_t length,
    bool viewer) {
  std::vector<StoredSpan> spans;
  if (offset < 0 || length < 0) return spans;
  if (offset >= fileSize || length == 0) return spans;
  std::int64_t requestedEnd = 0;
  if (__builtin_add_overflow(offset, length, &requestedEnd)) return std::nullopt;
  const std::int64_t end = std::min(requestedEnd, fileSize);
  const std::int64_t first = offset / kBlockSize;
  const std::int64_t last = std::max(first, (end - 1) / kBlockSize);
  spans.reserve(static_cast<std::size_t>(last - first + 1));
  for (std::int64_t index = first; index <= last; ++index) {
    std::optional<BlockRequest> stored =
        storedBlock(versionId, index, expectedLength(fileSize, index));
    if (!stored) return std::nullopt;
    if (!stored->file) continue;
    const std::int64_t blockStart = index * kBlockSize;
    const std::int64_t from = std::max(offset, blockStart);
    const std::int64_t to = std::min(end, blockStart + stored->file->length());
    if (from >= to) continue;
    spans.push_back(StoredSpan{std::move(stored->file),
                               std::make_shared<const BlockPins::Pin>(std::move(stored->pin)),
                               from - blockStart, to - from});
  }
  if (viewer) followViewerRead(versionId, fileSize, offset, end, clocks_.now());
  return spans;
}

void BlockCache::followViewerRead(const std::string& versionId, std::int64_t fileSize,
                                  std::int64_t offset, std::int64_t end, MonotonicInstant now) {
  std::vector<std::shared_ptr<RunPlan>> launched;
  std::vector<std::filesystem::path> warm;
  {
    MutexLock lock(mu_);
    noteRead(versionId, fileSize, offset, end, now, launched, warm);
  }
  admitRuns(launched);
  if (!warm.empty()) pool_.post([warm = std::move(warm)] { warmStoredBlocks(warm); });
}

std::int64_t BlockCache::assemble(const std::vector<BlockRequest>& blocks, std::int64_t skip,
                                  std::int64_t wanted, char* destination) {
  // Positions are taken in the concatenation of the blocks, so a block that
  // came back short shortens the result instead of misplacing bytes. Block
  // files are read straight into the result: a warm read copies each byte
  // once.
  std::int64_t position = 0;
  for (const BlockRequest& block : blocks) {
    const std::int64_t size = block.file    ? block.file->length()
                              : block.bytes ? static_cast<std::int64_t>(block.bytes->size())
                                            : 0;
    const std::int64_t from = std::max(skip, position);
    const std::int64_t to = std::min(skip + wanted, position + size);
    if (from < to) {
      char* at = destination + (from - skip);
      if (block.file) {
        block.file->readAt(at, to - from, from - position);
      } else {
        std::memcpy(at, block.bytes->data() + (from - position),
                    static_cast<std::size_t>(to - from));
      }
    }
    position += size;
  }
  return std::clamp<std::int64_t>(position - skip, 0, wanted);
}

std::filesystem::path BlockCache::blockFilePath(const std::string& versionId,
                                                std::int64_t index) const {
  return BlockFiles::blockPath(root_, driveId_, versionId, index);
}

std::size_t BlockCache::downloadsInFlight() const {
  MutexLock lock(mu_);
  return inFlight_.size();
}

std::string BlockCache::blockKey(const std::string& versionId, std::int64_t index) {
  return versionId + ":" + std::to_string(index);
}

std::int64_t BlockCache::expectedLength(std::int64_t fileSize, std::int64_t index) {
  return std::min(kBlockSize, fileSize - index * kBlockSize);
}

BlockCache::Bytes BlockCache::block(const std::string& versionId, std::int64_t index,
                                    std::int64_t fileSize, Urgency urgency, bool viewer, bool retry,
                                    std::stop_token stop) {
  BlockRequest request = requestBlock(versionId, index, fileSize, urgency, viewer);
  return awaitBlock(std::move(request), versionId, index, fileSize, urgency, viewer, retry,
                    std::move(stop));
}

std::optional<BlockCache::BlockRequest> BlockCache::storedBlock(const std::string& versionId,
                                                                std::int64_t index,
                                                                std::int64_t expected,
                                                                BlockFiles::OpenResult* opened) {
  if (expected <= 0) {
    return BlockRequest{nullptr, std::make_shared<const std::string>(), nullptr, false, {}};
  }
  const std::filesystem::path path = blockFilePath(versionId, index);
  // Pinned before it is opened, so a scan that lists it now leaves it.
  BlockPins::Pin pin(pins_, path.string());
  BlockFiles::OpenResult file = BlockFiles::open(path, expected);
  if (file.outcome != BlockFiles::OpenResult::Outcome::hit) {
    if (opened) *opened = std::move(file);
    return std::nullopt;
  }
  space_->noteUsed(path.string(), expected);
  logger_.debug("cache_hit", {LogField::priv("version", versionId), LogField::num("block", index)});
  TEST_SYNC_POINT("BlockCache::HitOpened");
  return BlockRequest{std::move(file.file), nullptr, nullptr, false, std::move(pin)};
}

BlockCache::BlockRequest BlockCache::requestBlock(const std::string& versionId, std::int64_t index,
                                                  std::int64_t fileSize, Urgency urgency,
                                                  bool viewer) {
  const std::int64_t expected = expectedLength(fileSize, index);
  BlockFiles::OpenResult file;
  if (std::optional<BlockRequest> stored = storedBlock(versionId, index, expected, &file)) {
    return std::move(*stored);
  }
  // A block file of another length is not removed here: the reading item's
  // size may be the wrong one (two items can share a version), and the file
  // another item's good block. The fetch's reply tells the version's size.
  std::optional<std::int64_t> foundLength;
  if (file.outcome == BlockFiles::OpenResult::Outcome::wrongLength) foundLength = file.length;

  std::string key = blockKey(versionId, index);
  std::shared_ptr<Download> download;
  std::optional<DownloadId> promotion;
  bool started = false;
  {
    // From the look-up to the registration under one hold of the lock, so
    // each block has at most one download at a time per length.
    MutexLock lock(mu_);
    auto found = inFlight_.find(key);
    if (found != inFlight_.end() && found->second->length != expected) {
      // Started for an item of another size sharing the version: its bytes
      // are judged against that size, so this read has a download of its
      // own, which readers of its size share.
      key += concat("/", std::to_string(expected));
      found = inFlight_.find(key);
    }
    if (found != inFlight_.end()) {
      download = found->second;
      unclaimedReadAhead_.erase(key);
      if (urgency.isBlocking()) {
        auto promotable = promotable_.find(key);
        if (promotable != promotable_.end()) promotion = promotable->second;
      }
    } else {
      if (viewer) readActivity_.stamp();
      download = std::make_shared<Download>(DownloadId::make(), key, versionId, index, expected,
                                            urgency, foundLength);
      promotable_[key] = download->id;
      inFlight_[key] = download;
      started = true;
    }
  }
  // The scheduler may resume a waiter inside these calls, so they are made
  // without the cache's lock.
  if (promotion) scheduler_.promote(*promotion);
  if (started) {
    admit(download);
  } else {
    TEST_SYNC_POINT("BlockCache::Joined");
  }
  return BlockRequest{nullptr, nullptr, std::move(download), started, {}};
}

BlockCache::Bytes BlockCache::awaitBlock(BlockRequest request, const std::string& versionId,
                                         std::int64_t index, std::int64_t fileSize, Urgency urgency,
                                         bool viewer, bool retry, std::stop_token stop) {
  if (request.file) {
    // Only the repeated attempt gets here with a block file: read it whole.
    auto bytes =
        std::make_shared<std::string>(static_cast<std::size_t>(request.file->length()), '\0');
    request.file->readAt(bytes->data(), request.file->length(), 0);
    return bytes;
  }
  if (!request.download) return std::move(request.bytes);
  const std::shared_ptr<Download>& download = request.download;
  if (!download->result.wait(stop)) {
    // This reader leaves at once. Withdrawing only takes effect while the
    // download is parked (a joined reader then starts its own); once
    // admitted it runs to its end for whoever joined it, and its bytes are
    // stored for later reads.
    if (request.started) download->stop.request_stop();
    throw CancellationError();
  }
  if (Bytes bytes = download->result.value()) return bytes;

  std::exception_ptr error = download->result.error();
  if (!request.started && !retry && !stop.stop_requested() && isCancellation(error)) {
    // The joined download was withdrawn by its starter (or its run dropped):
    // this reader still wants the block, so it joins a newer download or
    // starts one of its own, once.
    {
      MutexLock lock(mu_);
      auto found = inFlight_.find(download->key);
      if (found != inFlight_.end() && found->second->id == download->id) {
        inFlight_.erase(found);
        unclaimedReadAhead_.erase(download->key);
      }
    }
    return block(versionId, index, fileSize, urgency, viewer, /*retry=*/true, std::move(stop));
  }
  std::rethrow_exception(error);
}

void BlockCache::admit(const std::shared_ptr<Download>& download) {
  std::shared_ptr<BlockCache> self = shared_from_this();
  // A parked download is a continuation, not a thread: once admitted (or
  // withdrawn) its work is handed to the pool.
  auto onAdmission = [self, download](Admission admission) {
    const bool urgent =
        admission == Admission::admitted && self->scheduler_.isBlocking(download->id);
    self->pool_.post([self, download, admission] { self->runDownload(download, admission); },
                     urgent);
  };
  if (scheduler_.startOrPark(download->id, download->urgency, onAdmission,
                             download->stop.get_token())) {
    pool_.post([self, download] { self->runDownload(download, Admission::admitted); },
               download->urgency.isBlocking());
  }
}

void BlockCache::runDownload(const std::shared_ptr<Download>& download, Admission admission) {
  const DownloadId id = download->id;
  const std::string& key = download->key;
  const std::string& versionId = download->versionId;
  if (admission == Admission::cancelled) {
    // Never admitted, so no slot to return.
    clearPromotable(key, id);
    logger_.debug("cache_fill_cancelled",
                  {LogField::priv("version", versionId), LogField::num("block", download->index)});
    completeDownload(key, id);
    download->result.complete(nullptr, std::make_exception_ptr(CancellationError()));
    return;
  }

  TEST_SYNC_POINT("BlockCache::Fetching");
  APIClient::RangeRead fetched;
  std::exception_ptr failure;
  try {
    fetched = fetchBytes(versionId, download->index * kBlockSize, download->length);
  } catch (...) {
    failure = std::current_exception();
  }
  clearPromotable(key, id);
  if (failure) {
    scheduler_.finish(id, 0);
    if (isCancellation(failure)) {
      logger_.debug("cache_fill_cancelled", {LogField::priv("version", versionId),
                                             LogField::num("block", download->index)});
    } else {
      logger_.error("cache_fill_failed",
                    {LogField::priv("version", versionId), LogField::num("block", download->index),
                     LogField::pub("reason", failureReason(failure))});
    }
    completeDownload(key, id);
    download->result.complete(nullptr, failure);
    return;
  }

  scheduler_.finish(id, static_cast<std::int64_t>(fetched.bytes.size()));
  keepFetchedBlock(*download, fetched);
  completeDownload(key, id);
  download->result.complete(std::make_shared<const std::string>(std::move(fetched.bytes)), nullptr);
}

void BlockCache::keepFetchedBlock(const Download& download, const APIClient::RangeRead& fetched) {
  const std::string& versionId = download.versionId;
  const auto size = static_cast<std::int64_t>(fetched.bytes.size());
  const std::optional<std::int64_t> versionLength =
      fetched.contentSize ? std::optional(expectedLength(*fetched.contentSize, download.index))
                          : std::nullopt;
  if (versionLength != size && (download.foundLength || versionLength)) {
    // The reader's item disagrees with its own version (or the reply does
    // not say, and a block file is there): its bytes serve this read only,
    // and the block file on disk, if any, stays.
    logger_.error("cache_item_size_mismatch",
                  {LogField::priv("version", versionId), LogField::num("block", download.index),
                   LogField::num("expected", size),
                   LogField::num("version_block", versionLength.value_or(-1))});
    return;
  }
  if (download.foundLength) {
    logger_.error(
        "cache_corruption_removed",
        {LogField::priv("version", versionId), LogField::num("block", download.index),
         LogField::num("expected", size), LogField::num("actual", *download.foundLength)});
  }
  storeBlock(fetched.bytes, versionId, download.index);
  logger_.info("cache_fill",
               {LogField::priv("version", versionId), LogField::num("block", download.index),
                LogField::num("bytes", size)});
}

void BlockCache::storeBlock(std::string_view bytes, const std::string& versionId,
                            std::int64_t index) {
  try {
    const std::filesystem::path path = blockFilePath(versionId, index);
    const std::int64_t replaced = BlockFiles::storedLength(path);
    BlockFiles::store(path, bytes);
    noteStored(path, static_cast<std::int64_t>(bytes.size()), replaced);
  } catch (...) {
    // The bytes still reach every reader; the next read fetches the block
    // again.
    logger_.notice("cache_store_failed",
                   {LogField::priv("version", versionId), LogField::num("block", index),
                    LogField::pub("error", describe(std::current_exception()))});
  }
}

void BlockCache::clearPromotable(const std::string& key, DownloadId id) {
  MutexLock lock(mu_);
  auto found = promotable_.find(key);
  if (found != promotable_.end() && found->second == id) promotable_.erase(found);
}

void BlockCache::finishTracking(const std::vector<std::string>& keys, DownloadId id) {
  MutexLock lock(mu_);
  for (const std::string& key : keys) {
    auto found = promotable_.find(key);
    if (found != promotable_.end() && found->second == id) promotable_.erase(found);
  }
}

void BlockCache::completeDownload(const std::string& key, DownloadId id) {
  MutexLock lock(mu_);
  auto found = inFlight_.find(key);
  if (found != inFlight_.end() && found->second->id == id) {
    inFlight_.erase(found);
    unclaimedReadAhead_.erase(key);
  }
}

}  // namespace varnel
