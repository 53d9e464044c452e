/*
 * Supplies the production ModelClock: wall time from Date::now(), monotonic time from
 * CLOCK_BOOTTIME cut to milliseconds, and waits as single-shot Qt timers bound to a context
 * object.
 */
#include "Varnel/Model/ModelClock.h"

#include <QTimer>
#include <ctime>

namespace varnel {
namespace {

class SystemClock final : public ModelClock {
 public:
  Date now() const override { return Date::now(); }
  Duration monotonicNow() const override {
    // CLOCK_BOOTTIME: a backoff measured on it counts the time the
    // computer slept.
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return std::chrono::duration_cast<Duration>(std::chrono::seconds(ts.tv_sec) +
                                                std::chrono::nanoseconds(ts.tv_nsec));
  }
  void schedule(QObject* context, Duration after, std::function<void()> fire) override {
    // Passing `context` to singleShot drops the timer when that object is destroyed first.
    QTimer::singleShot(after, Qt::PreciseTimer, context, std::move(fire));
  }
};

}  // namespace

std::shared_ptr<ModelClock> ModelClock::system() { return std::make_shared<SystemClock>(); }

}  // namespace varnel
