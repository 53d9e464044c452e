#pragma once

// The model's one source of time: the wall clock for the dates it shows
// and a monotonic clock (which keeps counting while the computer sleeps)
// for its waits. Injected so a test can move time by hand instead of
// waiting for it.
#include <QObject>
#include <chrono>
#include <coroutine>
#include <functional>

#include "Shared/Base/Date.h"

namespace varnel {

class ModelClock {
 public:
  using Duration = std::chrono::milliseconds;

  virtual ~ModelClock() = default;

  virtual Date now() const = 0;
  // Time on the monotonic clock, from an arbitrary start.
  virtual Duration monotonicNow() const = 0;
  // Runs `fire` on `context`'s thread once `after` has passed on the
  // monotonic clock; never when `context` is gone by then.
  virtual void schedule(QObject* context, Duration after, std::function<void()> fire) = 0;

  // `co_await clock.sleep(context, d)`.
  auto sleep(QObject* context, Duration after) {
    struct Sleep {
      ModelClock& clock;
      QObject* context;
      Duration after;
      bool await_ready() const noexcept { return false; }
      void await_suspend(std::coroutine_handle<> awaiting) {
        clock.schedule(context, after, [awaiting] { awaiting.resume(); });
      }
      void await_resume() const noexcept {}
    };
    return Sleep{*this, context, after};
  }

  // The system's clocks, with precise Qt timers.
  static std::shared_ptr<ModelClock> system();
};

}  // namespace varnel
