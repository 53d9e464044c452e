#include "platform/fskit/BareMountPoint.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Shared/Base/Error.h"

namespace varnel {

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

bool BareMountPoint::holdsAnything() const {
  // A descriptor of its own for the listing (closedir closes it); the
  // folder's descriptor keeps naming the folder beneath any mount.
  const int listing = ::dup(fd_);
  if (listing < 0) throw PosixError(errno, "cannot list " + path_);
  DIR* dir = ::fdopendir(listing);
  if (dir == nullptr) {
    const int code = errno;
    ::close(listing);
    throw PosixError(code, "cannot list " + path_);
  }
  ::rewinddir(dir);
  bool found = false;
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      found = true;
      break;
    }
  }
  const int code = errno;
  ::closedir(dir);
  if (!found && code != 0) throw PosixError(code, "cannot list " + path_);
  return found;
}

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
    mount();
  } catch (...) {
    restore();
    throw;
  }
  restore();
}

}  // namespace varnel
