#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "Shared/Base/Logger.h"
#include "Shared/Base/Mutex.h"
#include "Shared/Base/ThreadAnnotations.h"

namespace varnel {

class ReplicaStore;

// The uploaded-bytes figure of one upload's row while its parts move: the
// bytes of parts that are done plus the bytes sent so far of the parts on
// the wire, written at most once a second while bytes flow and at once when
// a part or a copied batch ends.
//
// Thread-safe: part transfers report from their own threads and from the
// HTTP client's progress callback. The lock is held across the replica write
// (so writes of one upload never interleave); the replica's own lock is never
// held when this one is taken.
class UploadProgressReporter {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  UploadProgressReporter(
      ReplicaStore& store, std::string operationId,
      Clock clock = [] { return std::chrono::system_clock::now(); });
  UploadProgressReporter(const UploadProgressReporter&) = delete;
  UploadProgressReporter& operator=(const UploadProgressReporter&) = delete;

  // Bytes of parts that are done (held on the service before, copied).
  void addFinished(std::int64_t bytes, bool force);
  // A part got its slot: it is on the wire with 0 bytes; nothing is written.
  void partStarted(std::int64_t part);
  // Bytes sent so far of a part on the wire; a part no longer on the wire
  // changes nothing. Written at most once a second.
  void partSent(std::int64_t part, std::int64_t bytes);
  // The part was accepted: its plan length counts as done. Written at once.
  void partFinished(std::int64_t part, std::int64_t length);
  // The part failed (or its signing did): it leaves the wire. Written at once.
  void partDropped(std::int64_t part);

  // The figure as it stands.
  std::int64_t total() const;

 private:
  void writeIfDue(bool force) REQUIRES(mu_);

  ReplicaStore& store_;
  const std::string operationId_;
  const Clock clock_;
  const Logger logger_{"upload"};

  mutable Mutex mu_;
  std::chrono::system_clock::time_point lastWrite_ GUARDED_BY(mu_) =
      std::chrono::system_clock::time_point::min();
  std::int64_t heldBytes_ GUARDED_BY(mu_) = 0;
  std::map<std::int64_t, std::int64_t> sendingBytes_ GUARDED_BY(mu_);
};

}  // namespace varnel
