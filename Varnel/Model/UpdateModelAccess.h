#pragma once

// What the updater needs of the application model: turning every volume off
// before an update installs, and the facts its "still in use" alert names.
// All of it is used on the main thread.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace varnel {

class UpdateModelAccess {
 public:
  virtual ~UpdateModelAccess() = default;

  // Turns every proxies and Drive volume off without blocking the caller and
  // remembers the Drives turned off for remounting after the update. `done`
  // runs once, on the main thread: true when every volume went off.
  virtual void disconnectAllForUpdate(std::function<void(bool allOff)> done) = 0;
  // The same, waited for (the application is quitting): true when no volume
  // is left mounted.
  virtual bool unmountAllNow() = 0;
  // The names of what is still mounted.
  virtual std::vector<std::string> mountedDrivesForUpdate() const = 0;
  // The changes waiting to upload.
  virtual std::int64_t pendingOperationCount() const = 0;
};

}  // namespace varnel
