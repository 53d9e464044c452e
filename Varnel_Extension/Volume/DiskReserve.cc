/*
 * Keeps a fixed-size reserve file in the container folder that can be given back to a full disk.
 * replenish makes the file only when the disk has headroom. roomForData limits content once the
 * file is gone, and freeingSpace releases the file to retry a step that failed for a full disk.
 * startUp picks between releasing and making the file from the free space. All state lives in the
 * file system, so each call checks the file again with stat.
 */
#include "Varnel_Extension/Volume/DiskReserve.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "Shared/Base/Error.h"
#include "Shared/Base/FileDescriptor.h"
#include "Shared/Replica/SQLiteError.h"

namespace varnel {

DiskReserve::DiskReserve(const std::filesystem::path& container)
    : path_(container / ".space-reserve") {}

namespace {

std::optional<std::uint64_t> availableBytes(const std::filesystem::path& folder) {
  struct statvfs disk {};
  if (::statvfs(folder.c_str(), &disk) != 0) return std::nullopt;
  // f_bavail counts the blocks open to unprivileged users; times the fragment size it gives bytes.
  return static_cast<std::uint64_t>(disk.f_bavail) * disk.f_frsize;
}

}  // namespace

bool DiskReserve::replenish() const {
  struct stat st {};
  // A file shorter than kBytes falls through and is replaced by a full one through the rename.
  if (::stat(path_.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) >= kBytes) {
    return true;
  }
  const std::optional<std::uint64_t> available = availableBytes(path_.parent_path());
  // With kBytes at 4 MiB, at least 5 MiB must be free, so making the reserve leaves 1 MiB or more.
  if (!available || *available < kBytes + kBytes / 4) return false;
  // Made aside and renamed in, so the reserve is whole or absent, never a
  // short file another process takes for the real one.
  std::filesystem::path temporary = path_;
  // The pid suffix keeps processes from writing the same temporary file.
  temporary += ".tmp" + std::to_string(::getpid());
  FileDescriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (fd.get() < 0) return false;
  // Real blocks, not a sparse file: giving it back must free them.
  const bool made = ::posix_fallocate(fd.get(), 0, static_cast<off_t>(kBytes)) == 0 &&
                    fd.close() == 0 && ::rename(temporary.c_str(), path_.c_str()) == 0;
  if (!made) ::unlink(temporary.c_str());
  return made;
}

bool DiskReserve::roomForData(std::uint64_t bytes) const {
  struct stat st {};
  // Any reserve file counts as present here, whatever its size.
  if (::stat(path_.c_str(), &st) == 0) return true;
  // Example with the reserve gone and 10 MiB free: 6 MiB may be written (4 + 6 = 10), 7 MiB may
  // not.
  const std::optional<std::uint64_t> available = availableBytes(path_.parent_path());
  // A disk that cannot be asked is left to refuse by itself.
  return !available || *available >= kBytes + bytes;
}

void DiskReserve::startUp() const {
  const std::optional<std::uint64_t> available = availableBytes(path_.parent_path());
  // Below kBytes / 4, which is 1 MiB, the reserve is given up. Otherwise replenish runs, and its
  // result is ignored.
  if (available && *available < kBytes / 4) {
    release();
  } else {
    replenish();
  }
}

bool DiskReserve::release() const { return ::unlink(path_.c_str()) == 0; }

void DiskReserve::freeingSpace(const std::function<void()>& step) const {
  try {
    step();
    return;
  } catch (...) {
    // The original error is rethrown when it is not a full disk or when no reserve could be
    // removed. A second failure of step is not caught.
    if (!isDiskFull(std::current_exception()) || !release()) throw;
  }
  step();
}

bool DiskReserve::isDiskFull(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const SQLiteError& e) {
    // The low 8 bits of an extended result code hold the primary code, so every SQLITE_FULL
    // variant matches.
    return (e.resultCode() & 0xff) == SQLITE_FULL;
  } catch (const PosixError& e) {
    return e.posixCode() == ENOSPC || e.posixCode() == EDQUOT;
  } catch (...) {
    return false;
  }
}

}  // namespace varnel
