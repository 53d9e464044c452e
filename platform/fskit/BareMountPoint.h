#pragma once

// The folder a volume is about to be mounted on, held open so that it can
// still be looked at and changed once the mount covers it. A file saved
// into the folder while nothing is mounted lands beneath the mount and is
// hidden for as long as the volume is mounted, so nothing is ever mounted
// over a folder that holds anything; and since the host keeps a bare mount
// point read-only for its user, the folder is writable (which fusermount3
// requires of a user's mount point) only for the moment of the mount.
// Not thread-safe; one mount's steps on one thread.
#include <sys/types.h>

#include <functional>
#include <string>

namespace varnel {

class BareMountPoint {
 public:
  // Opens the folder. Throws PosixError: the open's (ENOTCONN for a mount
  // whose daemon died, ENOTDIR for something else than a folder).
  explicit BareMountPoint(std::string path);
  BareMountPoint(const BareMountPoint&) = delete;
  BareMountPoint& operator=(const BareMountPoint&) = delete;
  ~BareMountPoint();

  // Throws PosixError(ENOTEMPTY) when the folder holds anything, and leaves
  // it writable for its user so that it can be emptied. Looks at the folder
  // itself, also after a mount covers it. Throws PosixError of the listing.
  void requireEmpty();

  // Runs `mount` with the folder writable for its user, then gives the
  // folder back the mode it had, whether `mount` returns or throws.
  void mountWhileWritable(const std::function<void()>& mount);

 private:
  bool holdsAnything() const;

  std::string path_;
  int fd_ = -1;
  mode_t mode_ = 0;
};

}  // namespace varnel
