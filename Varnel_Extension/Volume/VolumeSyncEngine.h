#pragma once

#include <functional>
#include <stop_token>

namespace varnel {

// What a Drive volume needs of its Drive's sync engine. The sync engine
// implements it; tests give the volume a double.
//
// The engine serializes its own operations (one lock stands for the actor):
// every call may come from any thread and blocks until the engine's work is
// done.
class VolumeSyncEngine {
 public:
  virtual ~VolumeSyncEngine() = default;

  // Runs `body` as one engine operation: no other operation of the engine
  // interleaves with it. The mount's recovery, refreshes and first catch-up
  // run inside one such call. `body`'s exception is rethrown.
  virtual void isolated(const std::function<void()>& body) = 0;

  // Fetches the Drive's permission (unless `force` is false and the last
  // refresh is recent) and stores it in the replica. A Drive the service no
  // longer lists is recorded as revoked, the running flag is cleared and
  // PosixError(EACCES) is thrown. Request failures are thrown.
  virtual void refreshPermission(bool force) = 0;
  // Fetches the organization's storage usage into the replica; throws
  // request failures.
  virtual void refreshUsage(bool force) = 0;
  // Fetches the Drive's snapshot into the replica and commits it; after it
  // the replica reports the Drive as bootstrapped.
  virtual void bootstrap() = 0;
  // Pages the Drive's change feed from the stored cursor into the replica.
  virtual void pullChanges() = 0;

  // The engine's loop: returns at once when it is already running;
  // otherwise sets the running flag and loops until the flag is cleared or
  // `stop` is requested, then ends its upload work. Never throws.
  virtual void run(std::stop_token stop) = 0;
  // Clears the running flag (the loop ends at its next check).
  virtual void stop() = 0;
};

}  // namespace varnel
