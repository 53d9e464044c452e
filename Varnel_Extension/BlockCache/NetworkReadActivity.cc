#include "Varnel_Extension/BlockCache/NetworkReadActivity.h"

namespace varnel {

NetworkReadActivity& NetworkReadActivity::shared() {
  // Never destroyed: upload and download threads may stamp or read it while
  // static destructors run at exit.
  static NetworkReadActivity* activity = new NetworkReadActivity();
  return *activity;
}

void NetworkReadActivity::stamp() {
  // The instant is taken before the lock so the lock covers the store alone.
  const MonotonicInstant now = now_();
  MutexLock lock(lock_);
  lastViewerFetch_ = now;
}

std::optional<MonotonicInstant> NetworkReadActivity::lastViewerFetch() const {
  MutexLock lock(lock_);
  return lastViewerFetch_;
}

bool NetworkReadActivity::viewerReadRecent(MonotonicInstant now) const {
  const std::optional<MonotonicInstant> last = lastViewerFetch();
  return last && now - *last < kRecentWindow;
}

}  // namespace varnel
