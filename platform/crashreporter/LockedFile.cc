/*
 * Wraps a descriptor that holds an exclusive flock for the object's lifetime. `tryOpen` never
 * blocks: it gives an empty object when the file is missing, locked elsewhere, already unlinked or
 * not a regular file. `readAll` reads the whole file from offset 0 with pread. The destructor
 * closes the descriptor, which releases the lock.
 */
#include "platform/crashreporter/LockedFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace varnel {

LockedFile LockedFile::tryOpen(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return LockedFile(-1);
  struct stat st {};
  // A file unlinked by the process that held the lock before us was taken
  // already.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::fstat(fd, &st) != 0 || st.st_nlink == 0 ||
      !S_ISREG(st.st_mode)) {
    ::close(fd);
    return LockedFile(-1);
  }
  return LockedFile(fd);
}

LockedFile::~LockedFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::string LockedFile::readAll() const {
  std::string out;
  char buf[16384];
  off_t at = 0;
  for (;;) {
    ssize_t n = ::pread(fd_, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    // A read error other than EINTR ends the loop, returning whatever was read so far.
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  return out;
}

}  // namespace varnel
