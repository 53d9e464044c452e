#pragma once

// When to try again after failures that another try may mend: the first
// wait, then twice as long after each failure in a row, up to a cap, on the
// model's monotonic clock. Plain value; the model's GUI thread owns each.
#include <optional>

#include "Varnel/Model/ModelClock.h"

namespace varnel {

class RetryBackoff {
 public:
  using Duration = ModelClock::Duration;

  RetryBackoff(Duration first, Duration cap) : first_(first), cap_(cap) {}

  // A try failed at `now`: the next waits `first`, or twice the last wait,
  // up to `cap`.
  void failed(Duration now);
  // A try succeeded, or tries stopped: the next failure waits `first`.
  void reset();

  // A failure set a time for the next try.
  bool scheduled() const { return retryAt_.has_value(); }
  // No try waits: none failed, or the wait has passed.
  bool elapsed(Duration now) const { return !retryAt_ || now >= *retryAt_; }
  // The wait the last failure set; zero before any.
  Duration wait() const { return wait_; }

 private:
  Duration first_;
  Duration cap_;
  Duration wait_{0};
  std::optional<Duration> retryAt_;
};

}  // namespace varnel
