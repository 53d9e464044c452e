#include "Varnel_Extension/Volume/StagingFileHandle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "Shared/Base/Error.h"
#include "Shared/Base/FileDescriptor.h"
#include "Shared/Support/GroupSync.h"

namespace varnel {

StagingFileHandle::StagingFileHandle(const std::filesystem::path& path, Mode mode)
    : fd_(::open(path.c_str(), (mode == Mode::read ? O_RDONLY : O_WRONLY) | O_CLOEXEC)) {
  if (fd_ < 0) throw PosixError(errno, "cannot open the staging file");
}

StagingFileHandle::~StagingFileHandle() {
  if (fd_ >= 0) ::close(fd_);
}

void StagingFileHandle::createEmpty(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw PosixError(errno, "cannot create the staging file");
  ::close(fd);
}

void StagingFileHandle::createEmpty(const std::filesystem::path& path, GroupSync& folderSync) {
  createEmpty(path);
  // The replica records the file's path once this returns, and writes into
  // it are acknowledged once the file's data is synchronized: the name must
  // be as durable as the data, or a power cut could keep the record and the
  // acknowledged bytes' blocks but lose the file. Files made at the same
  // time share one sync of the folder.
  try {
    folderSync.syncNow();
  } catch (...) {
    ::unlink(path.c_str());
    throw;
  }
}

std::unique_ptr<GroupSync> StagingFileHandle::folderSync(const std::filesystem::path& folder) {
  return std::make_unique<GroupSync>([folder] {
    const FileDescriptor opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (opened.get() < 0) throw PosixError(errno, "cannot open the staging folder");
    if (::fsync(opened.get()) != 0)
      throw PosixError(errno, "cannot synchronize the staging folder");
  });
}

std::int64_t StagingFileHandle::length() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) throw PosixError(errno, "cannot position in the staging file");
  return st.st_size;
}

std::string StagingFileHandle::readAt(std::int64_t offset, std::int64_t length) const {
  std::string bytes;
  if (length <= 0) return bytes;
  // A read never goes past the end of the file, so a request larger than the
  // file allocates no more than the file holds.
  const std::int64_t available = this->length() - offset;
  if (available <= 0) return bytes;
  bytes.resize(static_cast<std::size_t>(std::min(length, available)));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pread(fd_, bytes.data() + done, bytes.size() - done,
                              static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw PosixError(errno, "cannot read the staging file");
    }
    if (n == 0) break;  // shortened by a concurrent size change
    done += static_cast<std::size_t>(n);
  }
  bytes.resize(done);
  return bytes;
}

void StagingFileHandle::writeAtAndSync(std::int64_t offset, const std::uint8_t* bytes,
                                       std::size_t count) const {
  std::size_t done = 0;
  while (done < count) {
    const ssize_t n = ::pwrite(fd_, bytes + done, count - done,
                               static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw PosixError(errno, "cannot write the staging file");
    }
    done += static_cast<std::size_t>(n);
  }
  // fdatasync carries the length a write grew the file to, and skips the
  // times, which nothing reads back after a crash.
  if (::fdatasync(fd_) != 0) throw PosixError(errno, "cannot synchronize the staging file");
}

void StagingFileHandle::setLengthAndSync(std::int64_t length) const {
  if (::ftruncate(fd_, static_cast<off_t>(length)) != 0) {
    throw PosixError(errno, "cannot size the staging file");
  }
  if (::fsync(fd_) != 0) throw PosixError(errno, "cannot synchronize the staging file");
}

}  // namespace varnel
