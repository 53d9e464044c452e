#pragma once

// The folder a volume is about to be mounted on, held open so that it can
// still be looked at and changed once the mount covers it. The host keeps a
// Drive's folder read-only for its user while nothing is mounted on it, so
// a save into it fails instead of landing where the next mount hides it;
// fusermount3 wants a user's mount point writable, so it is, for the
// instant of the mount alone. What a program saved then (or later, through
// a descriptor of the folder it opened before the mount) lies beneath the
// mount and is brought into the volume (BringIn).
// Not thread-safe; a copy made by fork() names the same folder.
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
  // Why the volume would not keep an entry of `name` brought in from
  // beneath (in its root when `inRoot`): an errno, or 0 when it would.
  using RefusedName = std::function<int(const std::string& name, bool inRoot, bool isFolder)>;

  // Opens the folder. Throws PosixError: the open's (ENOTCONN for a mount
  // whose daemon died, ENOTDIR for something else than a folder).
  explicit BareMountPoint(std::string path);
  BareMountPoint(const BareMountPoint&) = delete;
  BareMountPoint& operator=(const BareMountPoint&) = delete;
  ~BareMountPoint();

  const std::string& path() const { return path_; }
  // The folder itself, beneath a mount too.
  int descriptor() const { return fd_; }
  dev_t device() const { return device_; }

  // The folder's entries, beneath a mount too. Throws PosixError of the
  // listing.
  std::vector<std::string> names() const;
  // The entries of any folder, through a descriptor of its own (so
  // `folder` keeps naming the same folder beneath any mount). Throws
  // PosixError of the listing, naming `shownPath`.
  static std::vector<std::string> namesIn(int folder, const std::string& shownPath);
  // "<folder>/<name>", as the user would name an entry.
  static std::string pathIn(const std::string& folder, const std::string& name);

  // Throws PosixError naming the first entry, at any depth, that can never
  // be brought into a volume (checkEntry); EBUSY when something is mounted
  // on the folder already (what it shows is not the folder's own). What a
  // removal set aside and left (EntryRemover) is checked as entries of the
  // folder that holds it, where it goes back.
  void checkEntries(const RefusedName& refused) const;
  // Throws PosixError naming the entry `name` of the folder `folder` (shown
  // as `shownPath`) when it can never be brought in: anything but a regular
  // file or a folder (EOPNOTSUPP: a named pipe, a socket, a device, or a
  // symbolic link, which a Drive does not keep), an entry its user may not
  // read, or a folder it may not empty (EACCES), a name `refused` turns down
  // (its errno). ENOENT when the entry is gone. Looks at the entry itself,
  // not into a folder.
  static void checkEntry(int folder, const std::string& name, bool inRoot,
                         const std::string& shownPath, const RefusedName& refused);

  // Runs `mount` with the folder writable for its user, then gives the
  // folder back the mode it had, whether `mount` returns or throws. The
  // sync point "BareMountPoint::WhileWritable" is reached just before
  // `mount`.
  void mountWhileWritable(const std::function<void()>& mount);
  // The same for a change beneath a mount (an entry's removal): the sync
  // point "BareMountPoint::WhileRemoving" is reached just before `change`.
  // Only the mount keeps programs out of the folder meanwhile, so this is
  // for a folder a mount covers.
  void whileWritable(const std::function<void()>& change);
  // Gives the folder back the mode it had when it was opened.
  void restoreMode() const;

 private:
  void grantingWrite(const char* syncPoint, const std::function<void()>& body);

  std::string path_;
  int fd_ = -1;
  mode_t mode_ = 0;
  dev_t device_ = 0;
};

}  // namespace varnel
