#pragma once

#include <optional>

#include "Shared/Base/Mutex.h"
#include "Shared/Base/ThreadAnnotations.h"
#include "Varnel_Extension/BlockCache/MonotonicClock.h"

namespace varnel {

// When a read that a user waits on last had to go to the network. Block
// caches stamp it (a viewer read that starts a download of its own, a
// read-ahead run that is launched); upload coordinators read it and hold back
// their sending while such a read is recent, so uploads yield to what a user
// is waiting for on any Drive.
//
// Thread-safe. The lock guards `lastViewerFetch` alone and is held only for
// one assignment or one copy, never while another lock is taken, so callers
// may stamp or read while holding their own locks.
class NetworkReadActivity final {
 public:
  // A stamp younger than this makes a viewer read recent.
  static constexpr std::chrono::seconds kRecentWindow{10};

  NetworkReadActivity() : NetworkReadActivity(monotonicNow) {}
  // `now` is the time source of stamps (a fake clock in tests).
  explicit NetworkReadActivity(MonotonicNow now) : now_(std::move(now)) {}
  NetworkReadActivity(const NetworkReadActivity&) = delete;
  NetworkReadActivity& operator=(const NetworkReadActivity&) = delete;

  // The one instance of the process, made on first use and never destroyed;
  // every volume's cache and every Drive's upload coordinator share it.
  static NetworkReadActivity& shared();

  // Records that a viewer read started a network fetch now.
  void stamp();

  // When a viewer read last started a network fetch; none before the first.
  std::optional<MonotonicInstant> lastViewerFetch() const;

  // True when a stamp exists and `now` is less than 10 s after it (exactly
  // 10 s is no longer recent).
  bool viewerReadRecent(MonotonicInstant now) const;

 private:
  const MonotonicNow now_;
  mutable Mutex lock_;
  std::optional<MonotonicInstant> lastViewerFetch_ GUARDED_BY(lock_);
};

}  // namespace varnel
