#pragma once

#include <cstdint>
#include <functional>

#include "platform/updates/UpdateError.h"
#include "platform/updates/UpdateItem.h"

namespace varnel {

// What the application is told of an update cycle. Every call arrives on the
// application's main thread (through the updater's `postToMain`).
class UpdaterDelegate {
 public:
  virtual ~UpdaterDelegate() = default;

  // May a check start now; false skips this check.
  virtual bool mayPerformUpdateCheck() { return true; }
  virtual void didFindValidUpdate(const UpdateItem&) {}
  virtual void downloadProgress(std::uint64_t /*received*/, std::uint64_t /*expected*/) {}
  // The release was downloaded, verified and unpacked.
  virtual void didExtractUpdate(const UpdateItem&) {}
  // True keeps the relaunch waiting until `install` is called (once, on the
  // main thread); a release never installed that way is installed when the
  // application quits. False installs and relaunches at once.
  virtual bool shouldPostponeRelaunch(const UpdateItem&, std::function<void()> /*install*/) {
    return false;
  }
  virtual void willInstallUpdate(const UpdateItem&) {}
  // The cycle ended with `error`; `userInitiated` when it was a check the
  // user asked for.
  virtual void didAbort(const UpdateError& /*error*/, bool /*userInitiated*/) {}
};

}  // namespace varnel
