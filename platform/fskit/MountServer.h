#pragma once

// The serving half of the mount helper (runMountHelper): loads the resource
// into a volume, mounts it on the folder and serves it until it is
// unmounted (from this mount namespace: a copy of the mount in another
// does not keep it), signalled, or the helper's other half gives up on it.
#include <functional>
#include <string>

#include "Shared/Support/IncomingNames.h"
#include "platform/fskit/BareMountPoint.h"
#include "platform/fskit/MountHelper.h"

namespace varnel {

class Logger;

class MountServer {
 public:
  // Called once: with an empty text once the volume is mounted and served,
  // or with the error's text and its code.
  using Report = std::function<void(const std::string& error, int code)>;

  // All outlive this. `names` go to the volume's mount as its option.
  MountServer(const MountHelperOptions& options, const FileSystemFactory& makeFileSystem,
              BareMountPoint& bare, const IncomingNames& names);
  MountServer(const MountServer&) = delete;
  MountServer& operator=(const MountServer&) = delete;

  // Everything the daemon does; returns the exit status. Once it serves, it
  // reads `settled`, which the other half writes "done" to when what lay
  // beneath the mount point is in the volume: its end without that word
  // (the bring-in failed, or its process died) ends the session, so that
  // what could not be brought in is in sight again.
  int run(const Report& report, int settled);

  // What the other half writes to `settled` once the bring-in is done.
  static constexpr char kSettledMessage[] = "done";
  // Both halves log as the mount helper.
  static const Logger& logger();

  // "<step>: <the text of code>" (EIO's for 0).
  static std::string errorText(const std::string& step, int code);
  // The helper's exit status for a failure with `code`: the errno itself,
  // so that whoever ran the helper can tell the failure by it as well as by
  // the text; 1 for a failure without one.
  static int exitStatus(int code);

 private:
  const MountHelperOptions& options_;
  const FileSystemFactory& makeFileSystem_;
  BareMountPoint& bare_;
  const IncomingNames& names_;
};

}  // namespace varnel
