#include "Shared/Credentials/CredentialLockDirectory.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "Shared/Base/Logger.h"
#include "Shared/Credentials/CredentialFileError.h"
#include "Shared/Records/TypedIdentifier.h"
#include "Shared/Support/SyncPoint.h"

namespace varnel {
namespace {

// An advisory lock on the folder that holds the lock directory. It makes
// "is it still stale? then move it away" one step among waiters, and keeps a
// holder's release from racing with a waiter that breaks the same lock. The
// kernel drops it when its holder dies, so it can never go stale itself; it is
// held only for a few system calls.
class FolderGuard {
 public:
  // Tries once, or for up to `patience` when another process has it.
  FolderGuard(const std::filesystem::path& folder, std::chrono::milliseconds patience) {
    fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) return;
    const auto deadline = std::chrono::steady_clock::now() + patience;
    // Never a blocking flock: a stranger holding a lock on the folder must not
    // hang every credential operation.
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if ((errno != EWOULDBLOCK && errno != EINTR) ||
          std::chrono::steady_clock::now() >= deadline) {
        ::close(fd_);
        fd_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ~FolderGuard() { unlock(); }
  FolderGuard(const FolderGuard&) = delete;
  FolderGuard& operator=(const FolderGuard&) = delete;

  bool held() const { return fd_ >= 0; }
  void unlock() {
    if (fd_ >= 0) ::close(fd_);  // closing the only descriptor drops the flock
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

std::chrono::system_clock::time_point modificationTime(const struct stat& st) {
  auto since =
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(since));
}

bool sameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

CredentialLockDirectory::CredentialLockDirectory(std::filesystem::path lockPath, Timing timing)
    : path_(std::move(lockPath)), folder_(path_.parent_path()), timing_(timing) {
  if (folder_.empty()) folder_ = ".";
}

CredentialLockDirectory::Held CredentialLockDirectory::acquire() const {
  const auto deadline = std::chrono::steady_clock::now() + timing_.timeout;
  for (;;) {
    if (::mkdir(path_.c_str(), 0700) == 0) {
      struct stat st {};
      if (::lstat(path_.c_str(), &st) != 0) {
        int err = errno;
        ::rmdir(path_.c_str());
        throw CredentialFileError::unusable(
            std::make_exception_ptr(PosixError(err, "stat credential lock")));
      }
      return Held{st.st_dev, st.st_ino, st.st_mtim};
    }
    int err = errno;
    if (err != EEXIST) {
      throw CredentialFileError::unusable(
          std::make_exception_ptr(PosixError(err, "create credential lock")));
    }
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0 &&
        std::chrono::system_clock::now() - modificationTime(st) > timing_.staleAfter) {
      TEST_SYNC_POINT("CredentialLockDirectory::FoundStale");
      if (breakIfStale()) continue;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      Logger("network").error("credential_lock_timed_out");
      throw CredentialFileError::lockTimedOut();
    }
    std::this_thread::sleep_for(timing_.retryInterval);
  }
}

bool CredentialLockDirectory::breakIfStale() const {
  FolderGuard guard(folder_, std::chrono::milliseconds(0));
  // Someone else is breaking it right now; it will be free or fresh shortly.
  if (!guard.held()) return false;

  // What this waiter saw a moment ago may be gone already: another waiter may
  // have broken the stale lock and made a fresh one, which must survive.
  struct stat st {};
  if (::lstat(path_.c_str(), &st) != 0) return errno == ENOENT;
  auto age = std::chrono::system_clock::now() - modificationTime(st);
  if (age <= timing_.staleAfter) return false;

  // Moving it aside frees the name in one step even when the old directory
  // cannot be removed (say it is not empty).
  std::filesystem::path aside;
  try {
    aside = path_;
    aside += ".stale-" + makeUUIDString();
  } catch (...) {
    return false;
  }
  if (::rename(path_.c_str(), aside.c_str()) != 0) return false;
  guard.unlock();

  std::error_code ignored;
  std::filesystem::remove_all(aside, ignored);
  Logger("network").notice(
      "credential_lock_stale_removed",
      {LogField::num("age_seconds",
                     std::chrono::duration_cast<std::chrono::seconds>(age).count())});
  return true;
}

void CredentialLockDirectory::release(const Held& held) const noexcept {
  // Without the guard (the folder cannot be opened) the identity check below
  // still keeps us from removing a lock that is not ours in all but a race.
  FolderGuard guard(folder_, std::chrono::milliseconds(500));
  struct stat st {};
  if (::lstat(path_.c_str(), &st) != 0) return;
  if (st.st_dev != held.device || st.st_ino != held.inode || !sameTime(st.st_mtim, held.modified)) {
    return;
  }
  ::rmdir(path_.c_str());
}

}  // namespace varnel
