#pragma once

#include <cstdint>
#include <exception>
#include <functional>

#include "Shared/Base/Mutex.h"

namespace varnel {

// Makes the writes of many threads durable with one sync between them (group
// commit). A writer takes a ticket once its write is done, then waits until a
// sync that began after the ticket has ended: while one sync runs, the writers
// that arrive meanwhile wait for it, and the first of them runs the next one
// for all. No writer ever waits for more than the sync in progress and one
// more, and none is answered before a sync that covers its write.
//
// A failed sync is sticky: once `sync` has thrown, every ticket not already
// covered by an earlier sync gets its error, then and later. After a failed
// fsync the kernel may have dropped the pages it could not write and reports
// it once, so a later sync that succeeds proves nothing about them.
//
// Thread-safe. `sync` runs on one caller's thread at a time, without the
// group's lock.
class GroupSync {
 public:
  using Sync = std::function<void()>;

  explicit GroupSync(Sync sync);
  GroupSync(const GroupSync&) = delete;
  GroupSync& operator=(const GroupSync&) = delete;

  // Call after the write; the ticket stands for it and every earlier one.
  std::uint64_t ticket();
  // Returns once a sync begun after `ticket` was taken has ended; rethrows
  // the failure that stops it from being made durable.
  void waitDurable(std::uint64_t ticket);
  // ticket() and waitDurable() in one.
  void syncNow() { waitDurable(ticket()); }

  // Syncs run so far (for tests and benchmarks).
  std::uint64_t syncCount() const;

 private:
  const Sync sync_;
  mutable Mutex mutex_;
  CondVar ended_;
  std::uint64_t issued_ GUARDED_BY(mutex_) = 0;
  // Every ticket up to this one is durable.
  std::uint64_t durable_ GUARDED_BY(mutex_) = 0;
  bool running_ GUARDED_BY(mutex_) = false;
  std::uint64_t syncs_ GUARDED_BY(mutex_) = 0;
  std::exception_ptr failure_ GUARDED_BY(mutex_);
};

}  // namespace varnel
