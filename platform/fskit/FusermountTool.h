#pragma once

// The kernel mount and unmount of a FUSE file system for a user who is not
// root, through the setuid fusermount3. libfuse runs the tool from a forked
// copy of the caller that allocates memory before it starts the tool: in a
// process with other threads that copy can wait for ever on a lock another
// thread held at the fork (an allocator's), and the mount never ends while
// its folder waits, writable, for it. posix_spawn starts the tool without
// running any of the caller's code in between.
#include <string>

namespace varnel {

class FusermountTool {
 public:
  // Mounts a FUSE file system at `mountPoint` with fusermount3's `options`
  // (its -o list) and returns the FUSE device's descriptor (close-on-exec),
  // which fuse_session_mount takes as "/dev/fd/N". Throws PosixError.
  static int mount(const std::string& mountPoint, const std::string& options);

  // Detaches the mount at `mountPoint` served through `device` (lazily, as
  // libfuse does), unless that connection already ended: then whatever is
  // mounted there now is another's.
  static void unmount(const std::string& mountPoint, int device);

  // Unmounts `mountPoint` (lazily when `lazy`) whatever serves it: 0, or
  // ENOENT when the tool cannot be run, EBUSY when it refused.
  static int detach(const std::string& mountPoint, bool lazy);
};

}  // namespace varnel
