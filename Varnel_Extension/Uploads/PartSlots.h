#pragma once

#include <cstdint>
#include <optional>

#include "Shared/Base/Logger.h"
#include "Shared/Base/Mutex.h"
#include "Shared/Base/ThreadAnnotations.h"
#include "Varnel_Extension/BlockCache/MonotonicClock.h"
#include "Varnel_Extension/BlockCache/NetworkReadActivity.h"

namespace varnel {

class ReplicaStore;

// The part slots of one Drive's uploads and the measure of their throughput.
//
// A part takes a slot before it reads its bytes and gives it back when its
// transfer has ended, so one Drive sends at most 4 parts and 128 MiB of parts
// at once (one part alone when it is larger), and one part while a viewer
// read anywhere in the process is recent. (Parts stream from the staging
// file, so the bytes counted are not all held in memory.) Sending periods (from the
// first part request that starts sending until the last one ends) give the
// rate that is folded into the replica's stored upload throughput; a period
// that saw a recent viewer read is not measured.
//
// Thread-safe. The slot wait has no time limit and ignores cancellation:
// every held slot is released when its transfer ends, which a cancelled
// transfer does promptly.
class PartSlots {
 public:
  static constexpr int kMostParts = 4;
  static constexpr std::int64_t kMostBytes = 134217728;
  static constexpr std::int64_t kSmallestMeasuredBytes = 8388608;

  PartSlots(NetworkReadActivity& readActivity, ReplicaStore& store,
            MonotonicNow now = monotonicNow);
  PartSlots(const PartSlots&) = delete;
  PartSlots& operator=(const PartSlots&) = delete;

  // Returns once a slot for `bytes` is held.
  void acquire(std::int64_t bytes);
  // Gives back a slot taken for `bytes` and wakes every waiter.
  void release(std::int64_t bytes);

  // Right before a part request is handed to the HTTP client.
  void beginSending();
  // Once per beginSending, when that request has ended: `bytes` is the
  // part's length when the service accepted it, else 0.
  void endSending(std::int64_t bytes);

  // Folds one measured period into the stored average; failures are logged.
  void recordThroughput(std::int64_t bytes, double seconds);

  int partsHeld() const;
  std::int64_t bytesHeld() const;
  int waiters() const;

 private:
  bool viewerReadRecent() const;

  NetworkReadActivity& readActivity_;
  ReplicaStore& store_;
  const MonotonicNow now_;
  const Logger logger_{"upload"};

  mutable Mutex mu_;
  CondVar released_;
  int partsHeld_ GUARDED_BY(mu_) = 0;
  std::int64_t bytesHeld_ GUARDED_BY(mu_) = 0;
  int waiters_ GUARDED_BY(mu_) = 0;
  std::uint64_t releases_ GUARDED_BY(mu_) = 0;
  int partRequestsSending_ GUARDED_BY(mu_) = 0;
  std::optional<MonotonicInstant> sendingSince_ GUARDED_BY(mu_);
  std::int64_t sentBytesSinceIdle_ GUARDED_BY(mu_) = 0;
  bool sendingThrottled_ GUARDED_BY(mu_) = false;
};

}  // namespace varnel
