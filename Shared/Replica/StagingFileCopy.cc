#include "Shared/Replica/StagingFileCopy.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "Shared/Base/Error.h"
#include "Shared/Base/FileDescriptor.h"

namespace varnel {

namespace {

[[noreturn]] void throwErrno(int code, const std::string& what) {
  throw PosixError(code > 0 ? code : EIO, what);
}

// The clone call refuses for file systems without shared extents, across
// mounts and for files it cannot share; those are copied instead.
bool cloneUnsupported(int code) {
  return code == EOPNOTSUPP || code == EXDEV || code == EINVAL || code == ENOTTY;
}

void copyRange(int in, int out, off_t start, off_t end) {
  off_t inOffset = start;
  off_t outOffset = start;
  while (inOffset < end) {
    ssize_t n = ::copy_file_range(in, &inOffset, out, &outOffset,
                                  static_cast<std::size_t>(end - inOffset), 0);
    if (n > 0) continue;
    if (n == 0) break;  // the source shrank under us; the length is set below
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != EINVAL && errno != EOPNOTSUPP && errno != ENOSYS) {
      throwErrno(errno, "copy of a staging file failed");
    }
    // No in-kernel copy here: move the bytes through a buffer.
    char buffer[1 << 16];
    while (inOffset < end) {
      std::size_t want = static_cast<std::size_t>(
          std::min<off_t>(static_cast<off_t>(sizeof buffer), end - inOffset));
      ssize_t got = ::pread(in, buffer, want, inOffset);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) throwErrno(errno, "read of a staging file failed");
      if (got == 0) return;
      ssize_t done = 0;
      while (done < got) {
        ssize_t w =
            ::pwrite(out, buffer + done, static_cast<std::size_t>(got - done), outOffset + done);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) throwErrno(errno, "write of a staging copy failed");
        done += w;
      }
      inOffset += got;
      outOffset += got;
    }
  }
}

// Copies the data segments only, so a sparse staged file stays sparse.
void copySparse(int in, int out, off_t size) {
  off_t position = 0;
  while (position < size) {
    off_t data = ::lseek(in, position, SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) break;  // only a hole remains
      // No hole support: copy everything.
      copyRange(in, out, position, size);
      break;
    }
    off_t hole = ::lseek(in, data, SEEK_HOLE);
    if (hole < 0) hole = size;
    copyRange(in, out, data, std::min(hole, size));
    position = hole;
  }
  if (::ftruncate(out, size) != 0) throwErrno(errno, "sizing a staging copy failed");
}

}  // namespace

void cloneStagingFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  FileDescriptor in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) throwErrno(errno, "cannot open the staging file");
  FileDescriptor out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (out.get() < 0) throwErrno(errno, "cannot create the staging copy");
  try {
    if (::ioctl(out.get(), FICLONE, in.get()) != 0) {
      const int code = errno;
      if (!cloneUnsupported(code)) throwErrno(code, "clone of a staging file failed");
      struct stat st {};
      if (::fstat(in.get(), &st) != 0) throwErrno(errno, "cannot read the staging file's size");
      copySparse(in.get(), out.get(), st.st_size);
    }
    if (::fsync(out.get()) != 0) throwErrno(errno, "cannot synchronize the staging copy");
  } catch (...) {
    ::unlink(to.c_str());
    throw;
  }
}

}  // namespace varnel
