#include "Varnel_Extension/Volume/DriveMountLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "Shared/Base/Error.h"

namespace varnel {

namespace {

// Whether process `pid` has `file` (a real path) open: a pid the file names
// may be one of another process namespace, or an earlier holder's taken by
// another process since. Reads links only, so no mounted file system is
// asked anything.
bool holdsOpen(const std::string& pid, const std::string& file) {
  std::error_code error;
  std::filesystem::directory_iterator fds("/proc/" + pid + "/fd", error);
  for (; !error && fds != std::filesystem::directory_iterator(); fds.increment(error)) {
    std::error_code unreadable;
    if (std::filesystem::read_symlink(fds->path(), unreadable) == file) return true;
  }
  return false;
}

// The holder's process as the lock file at `path` (open on `fd`) names it:
// "process <pid> (<its name>)", without the name unless that process is
// seen to hold the file open; "" when the file names none.
std::string holderOf(int fd, const std::filesystem::path& path) {
  char text[32] = {};
  const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  std::string pid;
  for (ssize_t i = 0; i < n && text[i] >= '0' && text[i] <= '9'; ++i) pid.push_back(text[i]);
  if (pid.empty()) return {};
  std::error_code error;
  const std::filesystem::path real = std::filesystem::canonical(path, error);
  std::string name;
  if (!error && holdsOpen(pid, real.string())) {
    std::getline(std::ifstream("/proc/" + pid + "/comm"), name);
  }
  return "process " + pid + (name.empty() ? "" : " (" + name + ")");
}

// Written over what an earlier holder wrote, then cut to length, so that a
// refused mount never reads a file a truncation emptied (an earlier
// holder's longer pid only trails the line until the cut).
void recordHolder(int fd) {
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::pwrite(fd, pid.data(), pid.size(), 0) == static_cast<ssize_t>(pid.size())) {
    // A failed cut leaves only that trail; the lock is held all the same.
    (void)::ftruncate(fd, static_cast<off_t>(pid.size()));
  }
}

}  // namespace

DriveMountLock::DriveMountLock(const std::filesystem::path& path)
    : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)) {
  if (fd_ < 0) throw PosixError(errno, "the Drive's lock file cannot be opened");
  int locked;
  do {
    locked = ::flock(fd_, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    const int error = errno;
    const std::string holder = error == EWOULDBLOCK ? holderOf(fd_, path) : std::string();
    ::close(fd_);
    fd_ = -1;
    if (error == EWOULDBLOCK) {
      throw PosixError(EEXIST, std::string(kStillServedText) +
                                   (holder.empty() ? " in another process" : ", in " + holder));
    }
    throw PosixError(error, "the Drive's lock file cannot be locked");
  }
  // Only the holder writes, and only once it holds the lock.
  recordHolder(fd_);
}

DriveMountLock::~DriveMountLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace varnel
