#include "platform/fskit/BareMountPoint.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <thread>
#include <vector>

#include "Shared/Base/Error.h"
#include "Shared/Base/FileDescriptor.h"
#include "Shared/Support/SyncPoint.h"

namespace varnel {

namespace {

// The names a folder holds, read through a descriptor of its own (closedir
// closes it), so `folder` keeps naming the same folder beneath any mount.
std::vector<std::string> namesIn(int folder, const std::string& shownPath) {
  const int listing = ::dup(folder);
  if (listing < 0) throw PosixError(errno, "cannot list " + shownPath);
  DIR* dir = ::fdopendir(listing);
  if (dir == nullptr) {
    const int code = errno;
    ::close(listing);
    throw PosixError(code, "cannot list " + shownPath);
  }
  ::rewinddir(dir);
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      names.emplace_back(entry->d_name);
    }
  }
  const int code = errno;
  ::closedir(dir);
  if (code != 0) throw PosixError(code, "cannot list " + shownPath);
  return names;
}

// A program that still has the file open may still write to it: what it
// writes after the copy would be lost with the file beneath. A write lease
// is granted only while no other descriptor of the file is open; it is
// given back at once (its break would be signalled with SIGURG, which is
// ignored unless handled). Waits for the other program to close the file,
// up to a limit. Where leases are not to be had, the copy goes ahead.
void awaitNoOtherOpener(int file, const std::string& shownPath) {
  constexpr auto kPatience = std::chrono::seconds(10);
  constexpr auto kPause = std::chrono::milliseconds(20);
  if (::fcntl(file, F_SETSIG, SIGURG) != 0) return;
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  for (;;) {
    if (::fcntl(file, F_SETLEASE, F_WRLCK) == 0) {
      (void)::fcntl(file, F_SETLEASE, F_UNLCK);
      return;
    }
    if (errno != EAGAIN && errno != EBUSY) return;
    if (std::chrono::steady_clock::now() > deadline) {
      throw PosixError(EBUSY, "cannot bring " + shownPath + " into the volume: still open");
    }
    std::this_thread::sleep_for(kPause);
  }
}

void copyContents(int from, int to, const std::string& shownPath) {
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const ssize_t got = ::read(from, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw PosixError(errno, "cannot read " + shownPath);
    if (got == 0) return;
    std::size_t done = 0;
    while (done < static_cast<std::size_t>(got)) {
      const ssize_t put = ::write(to, buffer.data() + done, static_cast<std::size_t>(got) - done);
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) {
        throw PosixError(put < 0 ? errno : EIO, "cannot bring " + shownPath + " into the volume");
      }
      done += static_cast<std::size_t>(put);
    }
  }
}

class EntryMover {
 public:
  explicit EntryMover(const BareMountPoint::ConflictedName& conflictedName)
      : conflictedName_(conflictedName) {}

  // Moves `name` from the folder `from` into the folder `to`.
  void move(int from, const std::string& name, int to, const std::string& shownPath) const {
    struct stat status {};
    if (::fstatat(from, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      throw PosixError(errno, "cannot bring " + shownPath + " into the volume");
    }
    const mode_t permissions = status.st_mode & 0777;
    if (S_ISREG(status.st_mode)) {
      moveFile(from, name, to, permissions, shownPath);
    } else if (S_ISDIR(status.st_mode)) {
      moveFolder(from, name, to, permissions, shownPath);
    } else if (S_ISLNK(status.st_mode)) {
      moveLink(from, name, to, shownPath);
    } else {
      throw PosixError(EOPNOTSUPP, "cannot bring " + shownPath + " into the volume");
    }
  }

 private:
  // Makes a new entry in `to` with `make` (which returns -1 and sets errno
  // on failure): under `name`, else under a conflicted name.
  template <typename Make>
  int makeNew(int to, const std::string& name, const std::string& shownPath,
              const Make& make) const {
    int made = make(name);
    if (made >= 0 || errno != EEXIST) return made;
    if (!conflictedName_) {
      throw PosixError(EEXIST, "cannot bring " + shownPath + " into the volume");
    }
    std::vector<std::string> siblings = namesIn(to, shownPath);
    constexpr int kAttempts = 8;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      // Another program may take the candidate first: then it counts as
      // taken, and the next one is tried.
      const std::string candidate = conflictedName_(name, siblings);
      made = make(candidate);
      if (made >= 0 || errno != EEXIST) return made;
      siblings.push_back(candidate);
    }
    return -1;
  }

  void moveFile(int from, const std::string& name, int to, mode_t permissions,
                const std::string& shownPath) const {
    FileDescriptor source(::openat(from, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (source.get() < 0) throw PosixError(errno, "cannot read " + shownPath);
    awaitNoOtherOpener(source.get(), shownPath);
    std::string madeName;
    FileDescriptor copy(makeNew(to, name, shownPath, [&](const std::string& candidate) {
      madeName = candidate;
      return ::openat(to, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                      permissions | S_IRUSR | S_IWUSR);
    }));
    if (copy.get() < 0) throw PosixError(errno, "cannot bring " + shownPath + " into the volume");
    try {
      copyContents(source.get(), copy.get(), shownPath);
      // Only once the volume holds the contents does the file beneath go.
      if (::fsync(copy.get()) != 0 || copy.close() != 0) {
        throw PosixError(errno, "cannot bring " + shownPath + " into the volume");
      }
    } catch (...) {
      // A cut-off copy would stay in the volume as a file of its own, and
      // the whole file, still beneath, would come in beside it next time.
      (void)::unlinkat(to, madeName.c_str(), 0);
      throw;
    }
    if (::unlinkat(from, name.c_str(), 0) != 0) {
      throw PosixError(errno, "cannot remove " + shownPath);
    }
  }

  void moveFolder(int from, const std::string& name, int to, mode_t permissions,
                  const std::string& shownPath) const {
    FileDescriptor source(
        ::openat(from, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (source.get() < 0) throw PosixError(errno, "cannot read " + shownPath);
    std::string madeName;
    const int made = makeNew(to, name, shownPath, [&](const std::string& candidate) {
      if (::mkdirat(to, candidate.c_str(), permissions | S_IRWXU) != 0) return -1;
      madeName = candidate;
      return 0;
    });
    if (made < 0) throw PosixError(errno, "cannot bring " + shownPath + " into the volume");
    FileDescriptor copy(
        ::openat(to, madeName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (copy.get() < 0) throw PosixError(errno, "cannot bring " + shownPath + " into the volume");
    // Its entries leave it one by one; beneath the mount nobody else can
    // reach it.
    (void)::fchmod(source.get(), permissions | S_IRWXU);
    for (const std::string& child : namesIn(source.get(), shownPath)) {
      std::string childPath = shownPath;
      childPath.append("/").append(child);
      move(source.get(), child, copy.get(), childPath);
    }
    if (::unlinkat(from, name.c_str(), AT_REMOVEDIR) != 0) {
      throw PosixError(errno, "cannot remove " + shownPath);
    }
  }

  void moveLink(int from, const std::string& name, int to, const std::string& shownPath) const {
    std::string target(PATH_MAX, '\0');
    const ssize_t length = ::readlinkat(from, name.c_str(), target.data(), target.size());
    if (length < 0) throw PosixError(errno, "cannot read " + shownPath);
    target.resize(static_cast<std::size_t>(length));
    const int made = makeNew(to, name, shownPath, [&](const std::string& candidate) {
      return ::symlinkat(target.c_str(), to, candidate.c_str()) == 0 ? 0 : -1;
    });
    if (made < 0) throw PosixError(errno, "cannot bring " + shownPath + " into the volume");
    if (::unlinkat(from, name.c_str(), 0) != 0) {
      throw PosixError(errno, "cannot remove " + shownPath);
    }
  }

  const BareMountPoint::ConflictedName& conflictedName_;
};

}  // namespace

BareMountPoint::BareMountPoint(std::string path) : path_(std::move(path)) {
  fd_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) throw PosixError(errno, "cannot mount on " + path_);
  struct stat status {};
  if (::fstat(fd_, &status) != 0) {
    const int code = errno;
    ::close(fd_);
    throw PosixError(code, "cannot mount on " + path_);
  }
  mode_ = status.st_mode & 07777;
}

BareMountPoint::~BareMountPoint() { ::close(fd_); }

bool BareMountPoint::holdsAnything() const { return !namesIn(fd_, path_).empty(); }

void BareMountPoint::requireEmpty() {
  if (!holdsAnything()) return;
  // Its owner must be able to move the files out; a failure leaves that to
  // a chmod of their own.
  if (::fchmod(fd_, mode_ | S_IRWXU) == 0) mode_ |= S_IRWXU;
  throw PosixError(ENOTEMPTY, "nothing is mounted on " + path_ +
                                  " while it holds files of its own: move them elsewhere, "
                                  "then mount it again");
}

void BareMountPoint::mountWhileWritable(const std::function<void()>& mount) {
  const bool granted = (mode_ & S_IWUSR) == 0 && ::fchmod(fd_, mode_ | S_IWUSR) == 0;
  // Through the descriptor: once mounted, the path names the volume's root.
  const auto restore = [&] {
    if (granted) ::fchmod(fd_, mode_);
  };
  try {
    TEST_SYNC_POINT("BareMountPoint::WhileWritable");
    mount();
  } catch (...) {
    restore();
    throw;
  }
  restore();
}

void BareMountPoint::bringInto(const std::string& volumeRoot,
                               const ConflictedName& conflictedName) {
  const std::vector<std::string> names = namesIn(fd_, path_);
  if (names.empty()) return;
  FileDescriptor root(::open(volumeRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) throw PosixError(errno, "cannot open the volume at " + volumeRoot);
  // Entries leave the folder beneath, which the mount covers: writable
  // there for a moment, it is out of every program's reach by its path.
  const bool granted = (mode_ & S_IWUSR) == 0 && ::fchmod(fd_, mode_ | S_IWUSR) == 0;
  const EntryMover mover(conflictedName);
  try {
    for (const std::string& name : names) {
      std::string shownPath = path_;
      shownPath.append("/").append(name);
      mover.move(fd_, name, root.get(), shownPath);
    }
  } catch (...) {
    if (granted) ::fchmod(fd_, mode_);
    throw;
  }
  if (granted) ::fchmod(fd_, mode_);
}

}  // namespace varnel
