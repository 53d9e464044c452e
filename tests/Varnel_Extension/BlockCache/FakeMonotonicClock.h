/*
 * A monotonic clock driven by hand: now() and the function it hands to code under test both read
 * one shared atomic tick count, and only advance moves it.
 */
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "Varnel_Extension/BlockCache/MonotonicClock.h"

namespace varnel::testing {

// A clock that moves only when a test advances it. Copies share one time.
class FakeMonotonicClock {
 public:
  // Starts one hour after the clock's epoch rather than at the epoch itself.
  FakeMonotonicClock()
      : ticks_(std::make_shared<std::atomic<MonotonicClock::rep>>(
            MonotonicInstant(std::chrono::hours(1)).time_since_epoch().count())) {}

  MonotonicInstant now() const {
    return MonotonicInstant(MonotonicClock::duration(ticks_->load()));
  }
  void advance(MonotonicClock::duration by) { ticks_->fetch_add(by.count()); }
  void advanceSeconds(double seconds) {
    advance(std::chrono::duration_cast<MonotonicClock::duration>(
        std::chrono::duration<double>(seconds)));
  }
  MonotonicNow function() const {
    // Captures the shared pointer, not this, so the returned function keeps working after this
    // object is destroyed.
    return [ticks = ticks_] { return MonotonicInstant(MonotonicClock::duration(ticks->load())); };
  }

 private:
  std::shared_ptr<std::atomic<MonotonicClock::rep>> ticks_;
};

}  // namespace varnel::testing
