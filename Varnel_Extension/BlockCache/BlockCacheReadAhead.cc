// Read-ahead of BlockCache: viewer reads are followed as read streams, and
// once a stream's read has followed on from the one before, the blocks its reader will reach within
// the next 10 s at its measured rate are fetched ahead in runs of consecutive blocks, each run one
// range request admitted by the scheduler by the instant its first block is needed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "Shared/Support/CancellationError.h"
#include "Shared/Support/SyncPoint.h"
#include "Varnel_Extension/BlockCache/BlockCache.h"
#include "Varnel_Extension/BlockCache/BlockCacheDownload.h"
#include "Varnel_Extension/BlockCache/BlockRunWriter.h"

namespace varnel {
namespace {

using Admission = DownloadScheduler::Admission;

constexpr auto kStreamIdle = std::chrono::seconds(3);
constexpr auto kSameVersionIdle = std::chrono::milliseconds(500);
constexpr std::int64_t kBlocksBehind = 8;
constexpr std::int64_t kBlocksAhead = 32;
constexpr std::size_t kMostStreams = 16;
constexpr double kShortestMeasuredAge = 0.5;
constexpr double kLookAheadSeconds = 10;
constexpr std::int64_t kSmallestWindow = 32;
constexpr std::int64_t kLargestWindow = 256;
constexpr double kAssumedRate = 16.0 * 1024 * 1024;
constexpr std::int64_t kSingleBlockDistance = 32;
constexpr std::int64_t kLongestRun = 8;
// How far ahead of a sequential reader stored blocks are read from the disk:
// twice the kernel's read-ahead of the mount (4 MiB), so the disk works on
// the next blocks while the kernel takes the present ones.
constexpr std::int64_t kWarmBlocksAhead = 8;
// Reads that began exactly where the stream's reads had reached before it
// plans runs: from a sequential reader's second read on. Landing near a
// stream's last block is no evidence: a random reader of a file of a few
// hundred blocks does so often, with up to 16 streams to land near, and each
// such landing would fetch a window of 32 blocks or more; it begins exactly at
// a stream's end only about once in (size / read size) reads.
constexpr int kSequentialReadsBeforeReadAhead = 1;

bool idleLongerThan(MonotonicInstant lastReadAt, MonotonicInstant now,
                    MonotonicClock::duration idle) {
  return now - lastReadAt > idle;
}

}  // namespace

// One launched run: what its job needs after admission, and the downloads
// through which readers see its blocks.
struct BlockCache::RunPlan {
  DownloadId id;
  std::string versionId;
  std::int64_t fileSize = 0;
  std::int64_t first = 0;
  std::int64_t last = 0;
  MonotonicInstant neededAt;
  std::stop_source stop;
  std::vector<std::string> keys;
  std::vector<std::shared_ptr<Download>> blocks;
};

void BlockCache::noteRead(const std::string& versionId, std::int64_t fileSize, std::int64_t offset,
                          std::int64_t end, MonotonicInstant now,
                          std::vector<std::shared_ptr<RunPlan>>& launched,
                          std::vector<std::filesystem::path>& warm) {
  const std::int64_t firstBlock = offset / kBlockSize;
  const std::int64_t lastBlock = std::max(firstBlock, (end - 1) / kBlockSize);
  const auto idle = std::remove_if(streams_.begin(), streams_.end(), [&](const ReadStream& s) {
    return idleLongerThan(s.lastReadAt, now, kStreamIdle);
  });
  if (idle != streams_.end()) {
    streams_.erase(idle, streams_.end());
    trimReadAheadRuns(now);
  }

  bool trim = false;

  ReadStream stream;
  auto continued = std::find_if(streams_.begin(), streams_.end(), [&](const ReadStream& s) {
    return s.versionId == versionId && s.lastBlock - kBlocksBehind <= firstBlock &&
           firstBlock <= s.lastBlock + kBlocksAhead;
  });
  if (continued != streams_.end()) {
    stream = std::move(*continued);
    streams_.erase(continued);
    if (offset == stream.lastEnd) {
      ++stream.sequentialReads;
    } else if (firstBlock < stream.lastBlock - 1 || firstBlock > stream.lastBlock + 1) {
      // Several kernel threads may deliver one sequential reader's reads
      // a little out of order, within a block or two; a farther jump starts
      // the count again.
      stream.sequentialReads = 0;
    }
    stream.lastBlock = std::max(stream.lastBlock, lastBlock);
    stream.lastEnd = std::max(stream.lastEnd, end);
    stream.lastReadAt = now;
    if (stream.sequentialReads >= kSequentialReadsBeforeReadAhead) {
      scheduleReadAhead(stream, now, launched);
      planWarmBlocks(stream, warm);
    }
  } else {
    const auto stale = std::remove_if(streams_.begin(), streams_.end(), [&](const ReadStream& s) {
      return s.versionId == versionId && idleLongerThan(s.lastReadAt, now, kSameVersionIdle);
    });
    if (stale != streams_.end()) {
      streams_.erase(stale, streams_.end());
      trim = true;
    }
    stream = ReadStream{versionId, fileSize, firstBlock, now, lastBlock, now, end, 0, lastBlock};
  }

  const bool full = streams_.size() >= kMostStreams;
  streams_.push_back(std::move(stream));
  if (full) {
    streams_.erase(streams_.begin());
    trim = true;
  }
  if (trim) trimReadAheadRuns(now);
}

void BlockCache::scheduleReadAhead(ReadStream& stream, MonotonicInstant now,
                                   std::vector<std::shared_ptr<RunPlan>>& launched) {
  const double seconds = secondsBetween(stream.startedAt, stream.lastReadAt);
  double rate = kAssumedRate;
  std::int64_t window = kSmallestWindow;
  if (seconds >= kShortestMeasuredAge) {
    rate = static_cast<double>((stream.lastBlock - stream.startBlock + 1) * kBlockSize) / seconds;
    window = std::clamp(static_cast<std::int64_t>(kLookAheadSeconds * rate / kBlockSize),
                        kSmallestWindow, kLargestWindow);
  }
  const std::int64_t last = std::min((stream.fileSize - 1) / kBlockSize, stream.lastBlock + window);
  const std::int64_t first = std::max(stream.queuedThrough, stream.lastBlock) + 1;
  if (last < first) return;

  struct Pending {
    std::int64_t first;
    std::int64_t last;
    MonotonicInstant neededAt;
  };
  std::optional<Pending> pending;
  auto launch = [&]() REQUIRES(mu_) {
    if (!pending) return;
    launched.push_back(startReadAheadRun(stream.versionId, stream.fileSize, pending->first,
                                         pending->last, pending->neededAt));
    pending.reset();
  };
  for (std::int64_t i = first; i <= last; ++i) {
    // Planning only asks whether a block file is there; its length is the
    // read path's to judge.
    struct stat info {};
    if (inFlight_.contains(blockKey(stream.versionId, i)) ||
        ::stat(blockFilePath(stream.versionId, i).c_str(), &info) == 0) {
      launch();
    } else if (pending && pending->last - pending->first + 1 < kLongestRun &&
               pending->first - stream.lastBlock > kSingleBlockDistance) {
      pending->last = i;
    } else {
      launch();
      const double lead = static_cast<double>((i - stream.lastBlock) * kBlockSize) / rate;
      pending = Pending{i, i,
                        now + std::chrono::duration_cast<MonotonicClock::duration>(
                                  std::chrono::duration<double>(lead))};
    }
  }
  launch();
  stream.queuedThrough = last;
}

void BlockCache::planWarmBlocks(ReadStream& stream, std::vector<std::filesystem::path>& warm) {
  const std::int64_t last =
      std::min((stream.fileSize - 1) / kBlockSize, stream.lastBlock + kWarmBlocksAhead);
  for (std::int64_t i = std::max(stream.warmedThrough, stream.lastBlock) + 1; i <= last; ++i) {
    // A block still on its way is written through the page cache anyway.
    if (!inFlight_.contains(blockKey(stream.versionId, i))) {
      warm.push_back(blockFilePath(stream.versionId, i));
    }
  }
  stream.warmedThrough = std::max(stream.warmedThrough, last);
}

void BlockCache::warmStoredBlocks(const std::vector<std::filesystem::path>& files) {
  for (const std::filesystem::path& file : files) {
    // Only advice: a file that is missing (to be fetched) or evicted
    // meanwhile costs one failed open.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_WILLNEED);
    ::close(fd);
  }
}

std::shared_ptr<BlockCache::RunPlan> BlockCache::startReadAheadRun(const std::string& versionId,
                                                                   std::int64_t fileSize,
                                                                   std::int64_t first,
                                                                   std::int64_t last,
                                                                   MonotonicInstant neededAt) {
  readActivity_.stamp();
  auto plan = std::make_shared<RunPlan>();
  plan->id = DownloadId::make();
  plan->versionId = versionId;
  plan->fileSize = fileSize;
  plan->first = first;
  plan->last = last;
  plan->neededAt = neededAt;
  waitingForSlot_.insert(plan->id);
  for (std::int64_t index = first; index <= last; ++index) {
    const std::string key = blockKey(versionId, index);
    auto download =
        std::make_shared<Download>(plan->id, key, versionId, index, expectedLength(fileSize, index),
                                   Urgency::readAhead(neededAt), std::nullopt);
    inFlight_[key] = download;
    promotable_[key] = plan->id;
    unclaimedReadAhead_[key] = {versionId, index};
    plan->keys.push_back(key);
    plan->blocks.push_back(std::move(download));
  }
  readAheadRuns_[plan->id] = ReadAheadRun{plan->stop, plan->keys};
  return plan;
}

void BlockCache::admitRuns(const std::vector<std::shared_ptr<RunPlan>>& runs) {
  std::shared_ptr<BlockCache> self = shared_from_this();
  for (const std::shared_ptr<RunPlan>& plan : runs) {
    auto onAdmission = [self, plan](Admission admission) {
      self->pool_.post([self, plan, admission] { self->runReadAhead(plan, admission); });
    };
    if (scheduler_.startOrPark(plan->id, Urgency::readAhead(plan->neededAt), onAdmission,
                               plan->stop.get_token())) {
      pool_.post([self, plan] { self->runReadAhead(plan, Admission::admitted); });
    }
  }
}

bool BlockCache::owns(const std::string& key, DownloadId id) const {
  auto found = inFlight_.find(key);
  return found != inFlight_.end() && found->second->id == id;
}

bool BlockCache::wanted(const std::string& versionId, std::int64_t index,
                        MonotonicInstant now) const {
  return std::any_of(streams_.begin(), streams_.end(), [&](const ReadStream& s) {
    return s.versionId == versionId && !idleLongerThan(s.lastReadAt, now, kStreamIdle) &&
           s.lastBlock - kBlocksBehind <= index && index <= s.queuedThrough;
  });
}

void BlockCache::runReadAhead(const std::shared_ptr<RunPlan>& plan, Admission admission) {
  const DownloadId id = plan->id;
  if (admission == Admission::cancelled) {
    // Withdrawn while parked: no slot to return, nothing to log.
    {
      MutexLock lock(mu_);
      waitingForSlot_.erase(id);
    }
    finishTracking(plan->keys, id);
    endReadAheadRun(*plan, {}, std::make_exception_ptr(CancellationError()));
    return;
  }

  TEST_SYNC_POINT("BlockCache::RunAdmitted");
  bool keep = false;
  {
    MutexLock lock(mu_);
    waitingForSlot_.erase(id);
    // Reads and trims ran while the run waited: only what it still owns is
    // its to fetch or drop.
    const MonotonicInstant now = clocks_.now();
    std::vector<std::string> owned;
    for (const std::string& key : plan->keys) {
      if (owns(key, id)) owned.push_back(key);
    }
    for (const std::string& key : owned) keep = keep || !unclaimedReadAhead_.contains(key);
    for (std::int64_t index = plan->first; !keep && index <= plan->last; ++index) {
      keep = wanted(plan->versionId, index, now);
    }
    if (!keep) {
      for (const std::string& key : owned) {
        inFlight_.erase(key);
        unclaimedReadAhead_.erase(key);
      }
    }
  }
  if (!keep) {
    finishTracking(plan->keys, id);
    scheduler_.finish(id, 0);
    endReadAheadRun(*plan, {}, std::make_exception_ptr(CancellationError()));
    return;
  }

  const std::int64_t offset = plan->first * kBlockSize;
  const std::int64_t end = std::min((plan->last + 1) * kBlockSize, plan->fileSize);
  const auto blocks = static_cast<std::int64_t>(plan->keys.size());
  // The body goes into temporary files beside the block files as it
  // arrives: dozens of runs in flight would otherwise hold 8 MiB each.
  std::vector<std::filesystem::path> targets;
  for (std::int64_t index = plan->first; index <= plan->last; ++index) {
    targets.push_back(blockFilePath(plan->versionId, index));
  }
  std::optional<BlockRunWriter> writer;
  writer.emplace(std::move(targets), kBlockSize);
  APIClient::RangeRead fetched;
  std::exception_ptr failure;
  try {
    fetched = fetchBytes(plan->versionId, offset, end - offset,
                         [&writer](std::string_view bytes) { writer->append(bytes); });
  } catch (...) {
    failure = std::current_exception();
  }
  // A failed run's temporary files go before the run is seen to end, so
  // nothing of it is left on disk once the cache is quiet.
  if (failure) writer.reset();
  finishTracking(plan->keys, id);
  if (failure) {
    scheduler_.finish(id, 0);
    if (!isCancellation(failure)) {
      logger_.error(
          "cache_fill_failed",
          {LogField::priv("version", plan->versionId), LogField::num("block", plan->first),
           LogField::num("blocks", blocks), LogField::pub("reason", failureReason(failure))});
    }
    endReadAheadRun(*plan, {}, failure);
    return;
  }

  const std::int64_t size = end - offset;
  scheduler_.finish(id, size);
  std::vector<Bytes> bytes(plan->keys.size());
  if (std::exception_ptr unwritten = writer->failure()) {
    // Nothing is stored; readers that joined fetch their blocks again.
    logger_.notice("cache_store_failed",
                   {LogField::priv("version", plan->versionId), LogField::num("block", plan->first),
                    LogField::pub("error", describe(unwritten))});
  } else {
    try {
      // Readers that joined get their copies before the files move into
      // place, where a scan may take them at once.
      const std::vector<bool> joined = joinedBlocks(*plan);
      for (std::size_t j = 0; j < joined.size(); ++j) {
        if (joined[j]) bytes[j] = std::make_shared<const std::string>(writer->bytes(j));
      }
    } catch (...) {
      logger_.notice(
          "cache_store_failed",
          {LogField::priv("version", plan->versionId), LogField::num("block", plan->first),
           LogField::pub("error", describe(std::current_exception()))});
      bytes.assign(plan->keys.size(), nullptr);
    }
    // The stream's size is the one its first read passed; a reply that tells
    // another size for the version leaves no block files behind.
    if (!fetched.contentSize || *fetched.contentSize == plan->fileSize) {
      for (std::size_t j = 0; j < plan->keys.size(); ++j) {
        const std::int64_t index = plan->first + static_cast<std::int64_t>(j);
        try {
          const std::filesystem::path path = blockFilePath(plan->versionId, index);
          const std::int64_t replaced = BlockFiles::storedLength(path);
          writer->commit(j);
          noteStored(path, expectedLength(plan->fileSize, index), replaced);
        } catch (...) {
          logger_.notice("cache_store_failed",
                         {LogField::priv("version", plan->versionId), LogField::num("block", index),
                          LogField::pub("error", describe(std::current_exception()))});
        }
      }
    }
  }
  logger_.info("cache_fill",
               {LogField::priv("version", plan->versionId), LogField::num("block", plan->first),
                LogField::num("blocks", blocks), LogField::num("bytes", size)});
  endReadAheadRun(*plan, bytes, nullptr);
}

std::vector<bool> BlockCache::joinedBlocks(const RunPlan& plan) const {
  MutexLock lock(mu_);
  std::vector<bool> joined(plan.keys.size(), false);
  for (std::size_t j = 0; j < plan.keys.size(); ++j) {
    joined[j] = owns(plan.keys[j], plan.id) && !unclaimedReadAhead_.contains(plan.keys[j]);
  }
  return joined;
}

void BlockCache::endReadAheadRun(const RunPlan& plan, const std::vector<Bytes>& bytes,
                                 const std::exception_ptr& error) {
  std::vector<bool> joined(plan.keys.size(), true);
  {
    MutexLock lock(mu_);
    readAheadRuns_.erase(plan.id);
    // Keys another download has taken over are left alone. Once the entries
    // are gone no reader can join, and one that comes finds the block file.
    for (std::size_t j = 0; j < plan.keys.size(); ++j) {
      const std::string& key = plan.keys[j];
      if (!owns(key, plan.id)) continue;
      joined[j] = !unclaimedReadAhead_.contains(key);
      inFlight_.erase(key);
      unclaimedReadAhead_.erase(key);
    }
  }
  // Only blocks a reader joined get a copy of their bytes. Every other one
  // (and one joined after the copies were taken) ends cancelled, which a
  // reader that still holds it answers by reading the block again, from its
  // file.
  for (std::size_t j = 0; j < plan.blocks.size(); ++j) {
    if (!error && joined[j] && j < bytes.size() && bytes[j]) {
      plan.blocks[j]->result.complete(bytes[j], nullptr);
    } else {
      plan.blocks[j]->result.complete(nullptr,
                                      error ? error : std::make_exception_ptr(CancellationError()));
    }
  }
}

void BlockCache::trimReadAheadRuns(MonotonicInstant now) {
  std::int64_t dropped = 0;
  for (auto& [id, run] : readAheadRuns_) {
    // Admitted runs are never cancelled here: they decide for themselves.
    if (!waitingForSlot_.contains(id)) continue;
    std::vector<std::string> owned;
    for (const std::string& key : run.keys) {
      if (owns(key, id)) owned.push_back(key);
    }
    bool keep = false;
    for (const std::string& key : owned) {
      auto unclaimed = unclaimedReadAhead_.find(key);
      keep = unclaimed == unclaimedReadAhead_.end() ||
             wanted(unclaimed->second.first, unclaimed->second.second, now);
      if (keep) break;
    }
    if (keep) continue;
    // Safe under the cache's lock: the scheduler takes only its own lock
    // here, and the run's continuation only hands the run to the pool.
    run.stop.request_stop();
    for (const std::string& key : owned) {
      inFlight_.erase(key);
      unclaimedReadAhead_.erase(key);
    }
    for (const std::string& key : run.keys) {
      auto found = promotable_.find(key);
      if (found != promotable_.end() && found->second == id) promotable_.erase(found);
    }
    dropped += static_cast<std::int64_t>(owned.size());
  }
  if (dropped > 0) logger_.info("cache_read_ahead_dropped", {LogField::num("blocks", dropped)});
}

}  // namespace varnel
