#pragma once

// The folder a volume is about to be mounted on, held open so that it can
// still be looked at and changed once the mount covers it. A file saved
// into the folder while nothing is mounted lands beneath the mount and is
// hidden for as long as the volume is mounted, so nothing is mounted over a
// folder that holds anything; and since the host keeps a bare mount point
// read-only for its user, the folder is writable (which fusermount3
// requires of a user's mount point) only for the moment of the mount. What
// a program saves in that moment is brought into the volume afterwards.
// Not thread-safe; one mount's steps, one at a time.
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace varnel {

class BareMountPoint {
 public:
  // The name a brought-in entry takes when the volume's folder already
  // holds `name`: never one of `siblings` (the folder's names as they are,
  // compared without case).
  using ConflictedName =
      std::function<std::string(const std::string& name, const std::vector<std::string>& siblings)>;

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
  // folder back the mode it had, whether `mount` returns or throws. The
  // sync point "BareMountPoint::WhileWritable" is reached just before
  // `mount`.
  void mountWhileWritable(const std::function<void()>& mount);

  // Whether the folder itself holds anything, beneath a mount too. Throws
  // PosixError of the listing.
  bool holdsAnything() const;

  // Once a volume is mounted on the folder (whose root `volumeRoot` names),
  // moves each entry beneath it into the volume's root: files with their
  // contents, folders with everything in them, symbolic links as links;
  // under its own name, or `conflictedName`'s when the volume holds that
  // name. Nothing in the volume is replaced. An entry leaves the folder
  // beneath only once its copy was written, synced and closed; the folder
  // keeps its mode. Must not run on a thread the volume's session needs.
  // Throws PosixError naming the first entry that could not be brought in;
  // it and the entries after it stay beneath.
  void bringInto(const std::string& volumeRoot, const ConflictedName& conflictedName);

 private:
  std::string path_;
  int fd_ = -1;
  mode_t mode_ = 0;
};

}  // namespace varnel
