#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>

namespace varnel {

// A few MiB held in a file of the app-group container, so that on a full
// disk the replica still finds room for what frees space: removing a file,
// cutting one short, the mount's own start. Released when such a step fails
// for a full disk, made again once the disk has room.
//
// Several volumes and processes may share the file; every step is a single
// file-system call or tolerates a concurrent one. Safe from any thread.
class DiskReserve {
 public:
  static constexpr std::uint64_t kBytes = 4 * 1024 * 1024;

  explicit DiskReserve(const std::filesystem::path& container);

  // Makes the reserve when it is missing or short and the disk has room for
  // it and a quarter more. True when it is in place.
  bool replenish() const;
  // Whether `bytes` more of file content may be written: always while the
  // reserve is in place (a full disk refuses by itself); once it is given
  // back, only while the disk keeps its size free besides, so content
  // cannot eat the room that removing and mounting need.
  bool roomForData(std::uint64_t bytes) const;
  // At a volume's start: gives the reserve back when the disk is (nearly)
  // full, so the replica has room to come up; else makes it when it can.
  void startUp() const;
  // Gives the reserve back to the disk. True when there was one.
  bool release() const;

  // Runs `step`; when it fails for a full disk and a reserve was there to
  // give back, runs it once more. Any other failure, or a second one,
  // passes to the caller.
  void freeingSpace(const std::function<void()>& step) const;

  // ENOSPC or EDQUOT from the file system, or SQLite's "database or disk is
  // full".
  static bool isDiskFull(const std::exception_ptr& error);

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace varnel
