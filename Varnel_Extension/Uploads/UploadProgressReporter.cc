/*
 * Keeps one upload's uploaded-bytes figure as the bytes of finished parts plus the bytes sent so
 * far of each part on the wire, all under one mutex. Every call that changes a count goes through
 * writeIfDue, which writes the sum to the replica at most once a second unless forced. partStarted
 * registers a part at zero and writes nothing, so a part must be started before its partSent
 * reports count.
 */
#include "Varnel_Extension/Uploads/UploadProgressReporter.h"

#include "Shared/Replica/ReplicaStore.h"

namespace varnel {

UploadProgressReporter::UploadProgressReporter(ReplicaStore& store, std::string operationId,
                                               Clock clock)
    : store_(store), operationId_(std::move(operationId)), clock_(std::move(clock)) {}

void UploadProgressReporter::addFinished(std::int64_t bytes, bool force) {
  MutexLock lock(mu_);
  heldBytes_ += bytes;
  writeIfDue(force);
}

void UploadProgressReporter::partStarted(std::int64_t part) {
  MutexLock lock(mu_);
  sendingBytes_[part] = 0;
}

void UploadProgressReporter::partSent(std::int64_t part, std::int64_t bytes) {
  MutexLock lock(mu_);
  auto it = sendingBytes_.find(part);
  // A late progress report after partFinished or partDropped erased the part finds nothing, so a
  // finished part's bytes are not counted both as sent and as held.
  if (it != sendingBytes_.end()) it->second = bytes;
  writeIfDue(false);
}

void UploadProgressReporter::partFinished(std::int64_t part, std::int64_t length) {
  MutexLock lock(mu_);
  sendingBytes_.erase(part);
  heldBytes_ += length;
  writeIfDue(true);
}

void UploadProgressReporter::partDropped(std::int64_t part) {
  MutexLock lock(mu_);
  sendingBytes_.erase(part);
  writeIfDue(true);
}

std::int64_t UploadProgressReporter::total() const {
  MutexLock lock(mu_);
  std::int64_t sum = heldBytes_;
  // Example: 8 MiB held, part 3 at 1 MiB and part 4 at 2 MiB sent gives 11 MiB.
  for (const auto& [part, bytes] : sendingBytes_) sum += bytes;
  return sum;
}

void UploadProgressReporter::writeIfDue(bool force) {
  const auto now = clock_();
  // The distant past is compared by hand: subtracting it would overflow.
  const bool wroteBefore = lastWrite_ != std::chrono::system_clock::time_point::min();
  // The first write is never skipped. With the last write at 10.2 s, an unforced call at 10.9 s
  // writes nothing and one at 11.2 s writes.
  if (!force && wroteBefore && now - lastWrite_ < std::chrono::seconds(1)) return;
  // Stamped before the write: a failing replica is not retried more often.
  lastWrite_ = now;
  std::int64_t sum = heldBytes_;
  for (const auto& [part, bytes] : sendingBytes_) sum += bytes;
  try {
    // A failed write is logged and swallowed, so reporting never throws to the transfer. The next
    // due call writes the then-current sum.
    store_.staging().setUploadedBytes(operationId_, sum);
  } catch (const std::exception& e) {
    logger_.error("upload_progress_write_failed",
                  {LogField::priv("operation", operationId_), LogField::pub("error", e.what())});
  }
}

}  // namespace varnel
