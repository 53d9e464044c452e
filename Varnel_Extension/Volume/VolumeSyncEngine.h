#pragma once

#include <functional>
#include <stop_token>

namespace varnel {

// What a Drive volume needs of its Drive's sync engine. The sync engine
// implements it (SyncEngineDriver); tests give the volume a double, which
// must keep every rule written here.
//
// The engine serializes its own operations (one lock stands for the actor):
// every call may come from any thread and blocks until the engine's work is
// done.
class VolumeSyncEngine {
 public:
  virtual ~VolumeSyncEngine() = default;

  // Runs `body` as one engine operation: no other operation of the engine
  // interleaves with it. The mount's start-up and the stop run inside one
  // such call each. `body`'s exception is rethrown.
  virtual void isolated(const std::function<void()>& body) = 0;

  // The mount's start-up: recovery of the Drive's staged work, forced
  // permission refresh (its failure ends the start-up; a Drive the service
  // no longer lists is recorded as revoked and PosixError(EACCES) is
  // thrown), forced usage refresh (its failure is ignored), then the
  // snapshot when the Drive is not bootstrapped yet and a change pull.
  // Throws the first failure.
  virtual void startUp() = 0;

  // The engine's loop: returns at once when it is already running (the
  // running flag is set); otherwise sets the flag and loops until the flag
  // is cleared or `stop` is requested, then ends its upload work. Leaving
  // through `stop` keeps the flag set: only stop() clears it. Never throws.
  virtual void run(std::stop_token stop) = 0;
  // Clears the running flag (the loop ends at its next check).
  virtual void stop() = 0;
};

}  // namespace varnel
