#include "Varnel_Extension/Uploads/PartSlots.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "Shared/Replica/ReplicaStore.h"

namespace varnel {

PartSlots::PartSlots(NetworkReadActivity& readActivity, ReplicaStore& store, MonotonicNow now)
    : readActivity_(readActivity), store_(store), now_(std::move(now)) {}

bool PartSlots::viewerReadRecent() const { return readActivity_.viewerReadRecent(now_()); }

void PartSlots::acquire(std::int64_t bytes) {
  bytes = std::max<std::int64_t>(bytes, 0);
  MutexLock lock(mu_);
  for (;;) {
    // Read afresh on every try: a viewer read may have come or aged out.
    const int limit = viewerReadRecent() ? 1 : kMostParts;
    if (partsHeld_ == 0 || (partsHeld_ < limit && bytesHeld_ + bytes <= kMostBytes)) {
      ++partsHeld_;
      bytesHeld_ += bytes;
      return;
    }
    // Only a release wakes a waiter (not the ageing of a viewer read), and
    // every waiter then competes afresh, in no particular order.
    ++waiters_;
    const std::uint64_t seen = releases_;
    while (releases_ == seen) released_.wait(mu_);
    --waiters_;
  }
}

void PartSlots::release(std::int64_t bytes) {
  bytes = std::max<std::int64_t>(bytes, 0);
  {
    MutexLock lock(mu_);
    --partsHeld_;
    bytesHeld_ -= bytes;
    ++releases_;
  }
  released_.notifyAll();
}

void PartSlots::beginSending() {
  MutexLock lock(mu_);
  if (partRequestsSending_ == 0) {
    sendingSince_ = now_();
    sentBytesSinceIdle_ = 0;
    sendingThrottled_ = false;
  }
  // Tested at every start: a viewer read in the middle of a period spoils
  // its measure as much as one at its opening.
  if (viewerReadRecent()) sendingThrottled_ = true;
  ++partRequestsSending_;
}

void PartSlots::endSending(std::int64_t bytes) {
  std::int64_t periodBytes = 0;
  double seconds = 0;
  {
    MutexLock lock(mu_);
    --partRequestsSending_;
    sentBytesSinceIdle_ += bytes;
    if (partRequestsSending_ > 0 || !sendingSince_) return;
    const MonotonicInstant since = *sendingSince_;
    sendingSince_.reset();
    if (sendingThrottled_) return;
    periodBytes = sentBytesSinceIdle_;
    seconds = secondsBetween(since, now_());
  }
  // The replica is written outside the lock: part transfers of other
  // uploads must not wait for it.
  recordThroughput(periodBytes, seconds);
}

void PartSlots::recordThroughput(std::int64_t bytes, double seconds) {
  if (bytes < kSmallestMeasuredBytes || !(seconds > 0)) return;
  try {
    const double measured = static_cast<double>(bytes) / seconds;
    const std::optional<double> stored = store_.staging().uploadThroughput();
    double average = measured;
    if (stored) {
      const double weight = std::min(static_cast<double>(bytes) * std::ldexp(1.0, -27), 0.5);
      average = *stored + (measured - *stored) * weight;
    }
    store_.staging().setUploadThroughput(average);
    // A stored text far outside the range (or not finite) is logged as 0.
    const bool loggable = std::isfinite(average) && std::fabs(average) < 9.0e18;
    logger_.info(
        "upload_throughput_measured",
        {LogField::num("bytes", bytes), LogField::pub("seconds", std::to_string(seconds)),
         LogField::num("bytes_per_second", loggable ? static_cast<std::int64_t>(average) : 0)});
  } catch (const std::exception& e) {
    logger_.error("upload_throughput_record_failed", {LogField::pub("error", e.what())});
  }
}

int PartSlots::partsHeld() const {
  MutexLock lock(mu_);
  return partsHeld_;
}

std::int64_t PartSlots::bytesHeld() const {
  MutexLock lock(mu_);
  return bytesHeld_;
}

int PartSlots::waiters() const {
  MutexLock lock(mu_);
  return waiters_;
}

}  // namespace varnel
