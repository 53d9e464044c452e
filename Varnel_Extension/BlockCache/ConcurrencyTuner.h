#pragma once

#include <optional>

namespace varnel {

// The concurrency limit of read-ahead admission and its tuning state. The
// limit starts at 16 and moves between 16 and 32: after a window in which the
// limit held downloads back, a higher limit is probed, and the next such
// window keeps it only if throughput rose by at least 10 % (1.1 times or more).
//
// A plain value; the DownloadScheduler owns one and guards it with its lock.
struct ConcurrencyTuner {
  static constexpr int kInitialLimit = 16;
  static constexpr int kMaximumLimit = 32;
  // Saturated windows that must pass after a failed probe before the next.
  static constexpr int kWindowsAfterRevert = 30;

  struct Probe {
    int limit;          // the limit before the probe
    double throughput;  // bytes per second of the window that opened it
  };

  int limit = kInitialLimit;
  std::optional<Probe> probe;
  int samplesUntilProbe = 0;

  // Feeds one evaluated window: its throughput in bytes per second and
  // whether read-ahead was waiting for every download that finished in it.
  // An unsaturated window changes nothing.
  void record(double throughput, bool saturated);
};

}  // namespace varnel
