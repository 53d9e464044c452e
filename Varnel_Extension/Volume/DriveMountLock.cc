#include "Varnel_Extension/Volume/DriveMountLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "Shared/Base/Error.h"

namespace varnel {

DriveMountLock::DriveMountLock(const std::filesystem::path& path)
    : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)) {
  if (fd_ < 0) throw PosixError(errno, "the Drive's lock file cannot be opened");
  int locked;
  do {
    locked = ::flock(fd_, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    const int error = errno;
    ::close(fd_);
    fd_ = -1;
    if (error == EWOULDBLOCK) {
      throw PosixError(EEXIST, "the Drive is already mounted by another process");
    }
    throw PosixError(error, "the Drive's lock file cannot be locked");
  }
}

DriveMountLock::~DriveMountLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace varnel
