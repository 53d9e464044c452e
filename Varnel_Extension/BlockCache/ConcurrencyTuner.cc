#include "Varnel_Extension/BlockCache/ConcurrencyTuner.h"

#include <algorithm>

namespace varnel {

void ConcurrencyTuner::record(double throughput, bool saturated) {
  // A window in which some download finished with nobody waiting says nothing
  // about whether the limit is the bottleneck, so it neither counts down nor
  // decides an open probe.
  if (!saturated) return;

  if (!probe) {
    if (samplesUntilProbe > 0) {
      --samplesUntilProbe;
      return;
    }
    if (limit >= kMaximumLimit) return;
    probe = Probe{limit, throughput};
    limit = std::min(limit * 3 / 2, kMaximumLimit);
    return;
  }

  const Probe opened = *probe;
  probe.reset();
  // Compared as 10 x new < 11 x old rather than new < 1.1 x old: 1.1 has no
  // exact binary form, and a gain of exactly 10 % must keep the probe.
  if (throughput * 10.0 < opened.throughput * 11.0) {
    limit = opened.limit;
    samplesUntilProbe = kWindowsAfterRevert;
  }
}

}  // namespace varnel
