#include "platform/fskit/BareMountPoint.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "Shared/Base/Error.h"
#include "Shared/Base/FileDescriptor.h"
#include "Shared/Support/SyncPoint.h"
#include "platform/fskit/EntryRemover.h"

namespace varnel {

namespace {

// Its own descriptor: closedir closes it.
std::vector<std::string> listNames(int folder, const std::string& shownPath) {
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

// What the volume cannot hold of this type, as its user would call it.
const char* kindOf(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "neither a file nor a folder";
}

PosixError refusal(int code, const std::string& shownPath, const std::string& why) {
  return PosixError(code, "cannot bring " + shownPath + " into the volume: " + why);
}

void checkTree(int folder, const std::string& name, bool inRoot, const std::string& shownPath,
               const BareMountPoint::RefusedName& refused) {
  // What a removal set aside and left goes back among the entries of the
  // folder that holds it: checked as theirs.
  const bool leftover = EntryRemover::isLeftover(folder, name);
  if (!leftover) BareMountPoint::checkEntry(folder, name, inRoot, shownPath, refused);
  FileDescriptor inner(
      ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (inner.get() < 0) {
    // A file (ENOTDIR) has nothing in it to look at.
    if (errno == ENOTDIR) return;
    throw PosixError(errno, "cannot read " + shownPath);
  }
  for (const std::string& child : listNames(inner.get(), shownPath)) {
    checkTree(inner.get(), child, leftover && inRoot, BareMountPoint::pathIn(shownPath, child),
              refused);
  }
}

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
  device_ = status.st_dev;
}

BareMountPoint::~BareMountPoint() { ::close(fd_); }

std::vector<std::string> BareMountPoint::namesIn(int folder, const std::string& shownPath) {
  return listNames(folder, shownPath);
}

std::string BareMountPoint::pathIn(const std::string& folder, const std::string& name) {
  std::string path = folder;
  path.append("/").append(name);
  return path;
}

std::vector<std::string> BareMountPoint::names() const { return listNames(fd_, path_); }

void BareMountPoint::checkEntries(const RefusedName& refused) const {
  // A mount's root is on another device than the folder it covers. Told
  // in the words of a volume another process serves, which the host shows
  // as the Drive mounted elsewhere.
  struct stat parent {};
  if (::fstatat(fd_, "..", &parent, 0) == 0 && parent.st_dev != device_) {
    throw PosixError(EEXIST, "Final mount step ended with error: File exists: cannot mount on " +
                                 path_ + ": something is mounted on it");
  }
  for (const std::string& name : names()) checkTree(fd_, name, true, pathIn(path_, name), refused);
}

void BareMountPoint::checkEntry(int folder, const std::string& name, bool inRoot,
                                const std::string& shownPath, const RefusedName& refused) {
  struct stat status {};
  if (::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    throw PosixError(errno, "cannot read " + shownPath);
  }
  const bool isFolder = S_ISDIR(status.st_mode);
  if (!isFolder && !S_ISREG(status.st_mode)) {
    throw refusal(EOPNOTSUPP, shownPath, kindOf(status.st_mode));
  }
  if (refused) {
    if (const int code = refused(name, inRoot, isFolder)) {
      throw refusal(code, shownPath, "the volume does not take its name");
    }
  }
  // Read to be copied, and a folder emptied once it is: the user can make
  // it so, and until then it stays where it is.
  const int needed = isFolder ? R_OK | X_OK : R_OK;
  if (::faccessat(folder, name.c_str(), needed, AT_EACCESS) != 0) {
    throw refusal(errno, shownPath, "it cannot be read");
  }
  if (isFolder && status.st_uid != ::geteuid() &&
      ::faccessat(folder, name.c_str(), W_OK, AT_EACCESS) != 0) {
    throw refusal(EACCES, shownPath, "what it holds cannot be removed from it");
  }
}

void BareMountPoint::mountWhileWritable(const std::function<void()>& mount) {
  grantingWrite("BareMountPoint::WhileWritable", mount);
}

void BareMountPoint::whileWritable(const std::function<void()>& change) {
  grantingWrite("BareMountPoint::WhileRemoving", change);
}

void BareMountPoint::grantingWrite(const char* syncPoint, const std::function<void()>& body) {
  const bool granted = (mode_ & S_IWUSR) == 0 && ::fchmod(fd_, mode_ | S_IWUSR) == 0;
  // Through the descriptor: once mounted, the path names the volume's root.
  const auto restore = [&] {
    if (granted) ::fchmod(fd_, mode_);
  };
  try {
    TEST_SYNC_POINT(syncPoint);
    body();
  } catch (...) {
    restore();
    throw;
  }
  restore();
}

void BareMountPoint::restoreMode() const {
  struct stat status {};
  if (::fstat(fd_, &status) == 0 && (status.st_mode & 07777) != mode_) ::fchmod(fd_, mode_);
}

}  // namespace varnel
