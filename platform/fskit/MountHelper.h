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
  // The name under which an entry found beneath the mount point is brought
  // into the volume when the volume already holds its name; without it
  // such an entry is not brought in (nothing is replaced) and the mount is
  // undone.
  BareMountPoint::ConflictedName conflictedName;
  // The names of entries beneath the mount point that the volume would not
  // keep; without it none is refused before the volume is asked.
  BareMountPoint::RefusedName refusedName;
  // Sends the calling process's log where a detached daemon's goes; called
  // in the helper's own process before it logs, so its standard error
  // carries nothing but the one line of a failure. Without it, that process
  // logs nothing.
  std::function<void()> detachLog;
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
// It looks at the mount point first: an entry beneath it that can never be
// brought into the volume (BareMountPoint::checkEntries) fails the mount at
// once, before anything of the volume starts, and the folder stays as it
// is. Then it forks (the caller must not have started threads, opened
// SQLite or made curl handles: the daemon would inherit them broken). The
// child, the daemon (MountServer), probes and loads the resource into a
// volume, activates it and runs the volume's mount (which may take long: a
// first catch-up), makes the kernel mount (with a folder its user may not
// write to made writable for the mount alone: BareMountPoint) and serves
// it. The parent waits for that, then brings what lies beneath the mount
// point into the volume (BringIn): the daemon's death ends that at once,
// since this process holds nothing of the session. What cannot come in
// ends the session, so that it is in sight again, and fails the helper;
// what another program still writes to is brought in by a process of its
// own once it is closed, however long that takes, while the helper
// returns 0 at once. A failure is printed on stderr (one line) and its
// code returned; so the mount command returns when the volume is ready. A
// folder something is mounted on already is refused with EEXIST in the
// system mount tool's words, "Final mount step ended with error: File
// exists"; a volume whose mount fails with EEXIST (served by another
// process) is refused with EEXIST in the volume's own words.
//
// The daemon runs detached (own session, standard streams to the log file
// or /dev/null) and serves until its mount is gone from the mount namespace
// it was mounted in, however it went ("fusermount3 -u <mount point>", a
// lazy detach), even while another namespace holds a copy of it (those
// copies then answer ENOTCONN), or until SIGTERM, SIGINT or SIGHUP (the
// loop ends, the kernel mount goes away); either way the session's destroy
// step runs the volume's unmount, then it deactivates the volume, unloads
// the resource, gives the folder back the mode it had and exits. In the
// foreground the calling process serves, and a child of it brings in what
// lies beneath.
int runMountHelper(const MountHelperOptions& options, const FileSystemFactory& makeFileSystem);

}  // namespace varnel
