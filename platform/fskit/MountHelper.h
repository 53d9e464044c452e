#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/fskit/BareMountPoint.h"
#include "platform/fskit/FSUnaryFileSystem.h"
#include "platform/fskit/FuseSession.h"

namespace varnel {

struct MountHelperOptions {
  std::string resourcePath;
  std::string mountPoint;
  FuseSessionOptions session;
  // Serve in the calling process, attached to its terminal (for debugging).
  bool foreground = false;
  // Where the daemon's standard output and error go; /dev/null when empty.
  std::string logFile;
  // The daemon writes its process id here once it serves (tests use it to
  // clean up after a daemon that hangs).
  std::string pidFile;
  // The name under which a file saved into the mount point in the instant
  // of the mount is brought into the volume when the volume already holds
  // its name; without it such a file is not brought in (nothing is
  // replaced) and the mount is undone.
  BareMountPoint::ConflictedName conflictedName;
};

// Reads the arguments of a mount helper as mount(8) passes them:
// "<resource> <mount point> [-o option,...] [-f] [-n] [-s] [-v]". Options
// the helper knows: "debug"; every other -o option is accepted and ignored.
// Returns nullopt with `error` set when the arguments do not parse.
std::optional<MountHelperOptions> parseMountHelperArguments(const std::vector<std::string>& args,
                                                            std::string& error);

using FileSystemFactory = std::function<std::unique_ptr<FSUnaryFileSystem>()>;

// Runs the mount helper; returns the process's exit status: 0, or the
// failure's errno (1 for a failure without one).
//
// It forks first (the caller must not have started threads, opened SQLite or
// made curl handles: the daemon would inherit them broken). The child probes
// and loads the resource into a volume, activates it and runs the volume's
// mount (which may take long: a first catch-up), then makes the kernel mount
// (never over a folder that already holds anything, and with a folder its
// user may not write to made writable for the mount alone: BareMountPoint).
// Whatever a program saved into the folder in that instant is then moved
// into the volume through the mount (BareMountPoint::bringInto), so the
// folder beneath the mount is left empty; what cannot be moved ends the
// session, so that it is in sight again. The child then reports success,
// or the error text, through a pipe; the parent waits for that report and
// returns 0, or prints the error on stderr (one line) and returns its
// code. So the mount command returns when the volume is ready. A volume
// whose mount fails with EEXIST is served by another process; that failure
// reads "Final mount step ended with error: File exists".
//
// The child then becomes a daemon (own session, standard streams to the log
// file or /dev/null) and serves until "fusermount3 -u <mount point>" (the
// session's destroy step runs the volume's unmount) or SIGTERM, SIGINT or
// SIGHUP (the loop ends, the kernel mount goes away, the volume unmounts);
// either way it then deactivates the volume, unloads the resource and exits.
int runMountHelper(const MountHelperOptions& options, const FileSystemFactory& makeFileSystem);

}  // namespace varnel
