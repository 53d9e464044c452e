#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>

namespace varnel {

// The cross-process lock of the credential file: a directory whose existence
// is the lock. Every program and every client takes it the same way, so it is
// the only mutual exclusion around "auth.json".
//
// A holder that died leaves the directory behind; a waiter that finds it older
// than `staleAfter` (by its modification time against the wall clock) breaks
// it. Breaking is serialized among waiters so that two of them that saw the
// same stale lock never both end up holding a lock.
//
// Thread safety: an object is immutable; any number of threads or processes
// may acquire through their own objects at once. Not reentrant: acquiring
// while this process already holds the lock waits for the timeout.
class CredentialLockDirectory {
 public:
  struct Timing {
    std::chrono::steady_clock::duration timeout = std::chrono::seconds(5);
    std::chrono::system_clock::duration staleAfter = std::chrono::seconds(120);
    std::chrono::steady_clock::duration retryInterval = std::chrono::milliseconds(25);
  };

  // Proof of holding the lock; release() gives it back.
  struct Held {
    dev_t device = 0;
    ino_t inode = 0;
    struct timespec modified {};
  };

  CredentialLockDirectory(std::filesystem::path lockPath, Timing timing);

  const std::filesystem::path& path() const { return path_; }

  // Blocks until this call created the lock directory. Throws
  // CredentialFileError::lockTimedOut when the lock stayed held past the
  // timeout, CredentialFileError::unusable when it cannot be created for any
  // other reason. REQUIRES: the containing directory exists.
  Held acquire() const;

  // Removes the lock directory if it is still the one `held` names (a lock
  // broken as stale and taken by someone else is left alone). Never fails.
  void release(const Held& held) const noexcept;

 private:
  // Removes the lock directory when it is (still) stale. True when the name is
  // free again and the creation should be retried at once.
  bool breakIfStale() const;

  std::filesystem::path path_;
  std::filesystem::path folder_;
  Timing timing_;
};

}  // namespace varnel
