#pragma once

#include <chrono>
#include <functional>

namespace varnel {

// Instants of downloads, read streams and slots. They share the clock of
// CondVar deadlines, so a wait can be computed from any of them.
using MonotonicClock = std::chrono::steady_clock;
using MonotonicInstant = MonotonicClock::time_point;

// The time source a component reads its instants from. Production code passes
// monotonicNow; tests pass a fake clock they advance by hand.
using MonotonicNow = std::function<MonotonicInstant()>;

inline MonotonicInstant monotonicNow() { return MonotonicClock::now(); }

// A duration as a double number of seconds.
inline double secondsBetween(MonotonicInstant from, MonotonicInstant to) {
  return std::chrono::duration<double>(to - from).count();
}

}  // namespace varnel
