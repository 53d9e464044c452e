#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "Shared/Base/Logger.h"
#include "Shared/Base/Mutex.h"

namespace varnel {

class GroupSync;

// New files' whole staging files, made ahead of the creates that take them:
// making a file in the staging folder is the costliest step of a create (the
// folder's inode allocation scans past the files uploads keep removing), and
// one folder serializes every creator. A worker thread refills the supply
// off the create's path; a create that finds it empty makes its file itself.
//
// Each file is empty, mode 0600, named by a fresh upper-case UUID followed by
// ".whole", directly in the folder. The worker synchronizes the folder after
// each batch before handing any of it out, so a supplied file's name is
// durable; a file made by take() itself is not yet (the caller arranges the
// folder's sync before its first bytes are acknowledged).
//
// The supply fills once a create has taken from it (and again once takes
// leave half of it or less), and only while `mayRefill` agrees (a Drive
// without write access, a revoked one or a disk without room gets no files
// nobody asked for). Failures back off and are
// logged once per run of failures.
//
// Files the supply holds are referenced by nothing: stop() removes them,
// and after a crash the next mount's cleanup of unreferenced staging files
// does. That cleanup would also take files made while it runs, so the
// supply is started only after it (start()) and stopped before it.
//
// Thread-safe. `lifecycleLock_` (start, stop) is taken before `lock_`.
class StagingFileSupply {
 public:
  static constexpr std::size_t kCapacity = 16;
  static constexpr std::chrono::milliseconds kFirstBackoff{250};
  static constexpr std::chrono::milliseconds kLastBackoff{30'000};

  // A file take() handed out; `durable` when its name already is.
  struct Taken {
    std::filesystem::path path;
    bool durable = false;
  };

  // `folderSync` is the group sync of `folder`, and must outlive the supply.
  // `mayRefill` is asked (on the worker) before each batch; a throw counts as
  // a failure.
  StagingFileSupply(std::filesystem::path folder, GroupSync& folderSync,
                    std::function<bool()> mayRefill, std::size_t capacity = kCapacity);
  ~StagingFileSupply();
  StagingFileSupply(const StagingFileSupply&) = delete;
  StagingFileSupply& operator=(const StagingFileSupply&) = delete;

  // Starts handing out and refilling. No effect while started.
  void start() EXCLUDES(lifecycleLock_, lock_);
  // Ends the worker (waiting for it, also in the middle of a batch) and
  // removes the files not handed out; take() then makes every file itself
  // until the next start(). No effect while stopped.
  void stop() EXCLUDES(lifecycleLock_, lock_);

  // A new empty whole staging file: one of the supply's, else one made now.
  // Never waits for the worker. Throws PosixError when a file cannot be made.
  Taken take() EXCLUDES(lock_);

  // Files ready to be taken.
  std::size_t available() const EXCLUDES(lock_);

 private:
  void work(const std::stop_token& stop) EXCLUDES(lock_);
  // Makes up to `count` files, stopping early when asked to; the names made,
  // durable. Throws the first failure after removing what it made.
  std::vector<std::filesystem::path> makeBatch(std::size_t count, const std::stop_token& stop);
  // Waits for `delay`, or less when the worker is stopped.
  void pause(std::chrono::milliseconds delay, const std::stop_token& stop) EXCLUDES(lock_);
  std::filesystem::path newName() const;

  const std::filesystem::path folder_;
  GroupSync& folderSync_;
  const std::function<bool()> mayRefill_;
  const std::size_t capacity_;
  Logger logger_{"volume"};

  mutable Mutex lifecycleLock_ ACQUIRED_BEFORE(lock_);
  std::unique_ptr<std::jthread> worker_ GUARDED_BY(lifecycleLock_);

  mutable Mutex lock_;
  CondVar changed_;
  bool started_ GUARDED_BY(lock_) = false;
  // A take asked for a refill that has not happened yet.
  bool refillAsked_ GUARDED_BY(lock_) = false;
  std::vector<std::filesystem::path> ready_ GUARDED_BY(lock_);
};

}  // namespace varnel
