#pragma once

#include <cstdint>

namespace varnel {

// Four figures of the whole replica, read on every refresh. Deliberately
// without equality: a caller that wants to know whether it changed compares
// the fields it cares about.
struct StorageOperationalSnapshot {
  std::int64_t pendingOperations = 0;
  std::int64_t activeUploads = 0;  // uploads whose operation is not paused for quota
  bool connectivityKnownOffline = false;
  bool awaitingPullAfterSignIn = false;
};

}  // namespace varnel
