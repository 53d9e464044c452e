/*
 * Maps drive and version identifiers to block file paths under a root, and stores, opens, reads
 * and cleans up those files. A block is written to a hidden temporary in its version folder and
 * renamed over its final path, so a reader finds either no file or a complete one. `open` checks a
 * file against the length the caller expects and refreshes its modification date, which serves as
 * the block's last use, at most once a minute. `readStored` serves a byte range that spans several
 * block files, and `removeStaleTemporaries` clears the temporaries that `temporaryName` makes once
 * they are older than a given date.
 */
#include "Varnel_Extension/BlockCache/BlockFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <system_error>

#include "Shared/Base/Concat.h"
#include "Shared/Base/Error.h"
#include "Shared/Base/FileDescriptor.h"
#include "Shared/Records/TypedIdentifier.h"

namespace varnel {
namespace {

// The modification date is refreshed only once it is at least this many seconds old.
constexpr std::int64_t kUseDateResolutionSeconds = 60;

// `write` may write fewer bytes than asked, so the loop continues from `done`. An interrupted call
// is retried, and any other error throws with `what`.
void writeFully(int fd, std::string_view bytes, const std::string& what) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw PosixError(errno, what);
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

// Turns an identifier into a single path component, so "/" becomes "_". For example, ".a/b"
// becomes "%2Ea_b".
std::string BlockFiles::folderName(std::string_view identifier) {
  std::string name;
  name.reserve(identifier.size() + 2);
  for (char c : identifier) {
    switch (c) {
      case '/': name += '_'; break;
      // "%" is encoded so that the encodings below cannot collide with an
      // identifier that spells them out.
      case '%': name += "%25"; break;
      // The file system would cut the name at a NUL, and "..\0x" would
      // become "..".
      case '\0': name += "%00"; break;
      default: name += c;
    }
  }
  // An empty identifier would leave an empty component, and the path would skip a folder level.
  if (name.empty()) return "%";
  // A leading dot would hide the folder from the space walk and could spell "." or "..". Because
  // "%" is always encoded as "%25", "%2E" here can never come from the identifier itself.
  if (name.front() == '.') name.replace(0, 1, "%2E");
  return name;
}

std::filesystem::path BlockFiles::blockPath(const std::filesystem::path& root,
                                            std::string_view driveId, std::string_view versionId,
                                            std::int64_t index) {
  // Put together as one text, which the path parses once: a warm read asks
  // for a path or two per block it serves or plans, and each "/" of paths
  // would parse the whole path again.
  std::string text = root.native();
  // For example, root "/c", drive "d", version "v" and index 3 give "/c/d/v/3.block".
  if (!text.empty() && text.back() != '/') text += '/';
  text += folderName(driveId);
  text += '/';
  text += folderName(versionId);
  text += '/';
  text += std::to_string(index);
  text += ".block";
  return text;
}

// The leading "." keeps the temporary out of the space walk, and the ".tmp" ending is what
// `removeStaleTemporaries` matches on.
std::string BlockFiles::temporaryName() { return concat(".", makeUUIDString(), ".tmp"); }

BlockFiles::File::~File() { ::close(fd_); }

void BlockFiles::File::readAt(char* data, std::int64_t size, std::int64_t offset) const {
  std::int64_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(fd_, data + done, static_cast<std::size_t>(size - done),
                        static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw PosixError(errno, "read block file");
    if (n == 0) throw PosixError(EIO, "block file ended early");
    done += n;
  }
}

// A file that cannot be opened, or is not a regular file, leaves `result` as default-constructed.
BlockFiles::OpenResult BlockFiles::open(const std::filesystem::path& path, std::int64_t expected) {
  OpenResult result;
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return result;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return result;
  // A file of another length is reported with its actual length, and no handle is returned.
  if (info.st_size != expected) {
    result.outcome = OpenResult::Outcome::wrongLength;
    result.length = info.st_size;
    return result;
  }
  // The modification date is the block's last use, which eviction orders
  // by. A minute is fine enough for that, and setting it on every read
  // would write the file's inode to the journal once per read request.
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // A date in the future, after the clock moved back, is also reset. Otherwise it would not
  // refresh until the clock caught up. For example, at now 1000 a date of 950 is kept, while a
  // date of 940 is rewritten. A failed `futimens` is ignored.
  if (now.tv_sec - info.st_mtim.tv_sec >= kUseDateResolutionSeconds ||
      now.tv_sec < info.st_mtim.tv_sec) {
    (void)::futimens(fd.get(), nullptr);
  }
  result.outcome = OpenResult::Outcome::hit;
  // The descriptor passes to `File`, whose destructor closes it.
  result.file = std::make_shared<const File>(fd.release(), expected);
  return result;
}

std::string BlockFiles::readStored(const std::filesystem::path& root, std::string_view driveId,
                                   std::string_view versionId, std::int64_t offset,
                                   std::int64_t length, std::int64_t blockSize) {
  std::string bytes;
  // Invalid arguments give an empty string rather than an error.
  if (offset < 0 || length <= 0 || blockSize <= 0) return bytes;
  bytes.resize(static_cast<std::size_t>(length));
  std::int64_t done = 0;
  while (done < length) {
    const std::int64_t at = offset + done;
    // For example, with offset 10, length 20 and blockSize 16, the first pass reads 6 bytes of
    // block 0 from byte 10. The second pass reads 14 bytes of block 1 from byte 0.
    const std::int64_t index = at / blockSize;
    const std::int64_t within = at - index * blockSize;
    const std::int64_t count = std::min(length - done, blockSize - within);
    const std::filesystem::path path = blockPath(root, driveId, versionId, index);
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) throw PosixError(errno == ENOENT ? ENOENT : errno, "block not on disk");
    std::int64_t got = 0;
    while (got < count) {
      const ssize_t n = ::pread(fd.get(), bytes.data() + done + got,
                                static_cast<std::size_t>(count - got), within + got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw PosixError(errno, "read block file");
      // A file shorter than its range would otherwise loop forever on zero-byte reads.
      if (n == 0) throw PosixError(EIO, "block file too short");
      got += n;
    }
    done += count;
  }
  return bytes;
}

// Looks only at files directly inside each version folder. A listing error ends that folder's walk
// quietly, and symlinked version folders are skipped.
std::size_t BlockFiles::removeStaleTemporaries(const std::filesystem::path& driveFolder,
                                               std::filesystem::file_time_type before) {
  namespace fs = std::filesystem;
  std::size_t removed = 0;
  std::error_code error;
  for (fs::directory_iterator version(driveFolder, error), end; !error && version != end;
       version.increment(error)) {
    if (!version->is_directory(error) || version->is_symlink(error)) continue;
    std::error_code inner;
    for (fs::directory_iterator file(version->path(), inner); !inner && file != end;
         file.increment(inner)) {
      const std::string name = file->path().filename().string();
      if (name.size() < 5 || name.front() != '.' || !name.ends_with(".tmp")) continue;
      std::error_code ignored;
      if (!file->is_regular_file(ignored) || file->is_symlink(ignored)) continue;
      const fs::file_time_type modified = file->last_write_time(ignored);
      // A temporary modified at or after `before` stays, which spares writes begun since then.
      if (ignored || modified >= before) continue;
      if (fs::remove(file->path(), ignored)) ++removed;
    }
  }
  return removed;
}

// `lstat` does not follow links, so a link, a missing file or any other non-regular entry counts
// as 0.
std::int64_t BlockFiles::storedLength(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return 0;
  return info.st_size;
}

void BlockFiles::store(const std::filesystem::path& target, std::string_view bytes) {
  const std::filesystem::path folder = target.parent_path();
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) throw PosixError(error.value(), "create block folder");

  const std::filesystem::path temp = folder / temporaryName();
  // `O_EXCL` refuses an existing name, so two stores never write the same temporary.
  FileDescriptor fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() < 0) throw PosixError(errno, "create temporary block file");
  try {
    writeFully(fd.get(), bytes, "write temporary block file");
    // The close is checked before the rename, so a failed write-back never replaces a good block.
    if (fd.close() != 0) throw PosixError(errno, "close temporary block file");
    if (::rename(temp.c_str(), target.c_str()) != 0) {
      throw PosixError(errno, "move block file into place");
    }
  } catch (...) {
    // A hidden temporary file is neither counted nor evicted by the scan, so
    // one left behind would occupy the disk for good.
    ::unlink(temp.c_str());
    throw;
  }
}

}  // namespace varnel
