/*
 * Holds a staging file open read-only and close-on-exec, and reads ranges by offset with pread,
 * which needs no shared file position. The descriptor is closed when the object is destroyed.
 */
#include "Varnel_Extension/Uploads/StagedFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "Shared/Base/Error.h"

namespace varnel {

StagedFile::StagedFile(const std::filesystem::path& path)
    : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
  if (fd_ < 0) throw PosixError(errno, "the staged file cannot be opened");
}

StagedFile::~StagedFile() { ::close(fd_); }

std::string StagedFile::read(std::int64_t offset, std::int64_t length) const {
  // A negative length yields an empty string without reading.
  std::string data(static_cast<std::size_t>(std::max<std::int64_t>(length, 0)), '\0');
  std::size_t got = 0;
  while (got < data.size()) {
    const ssize_t n = ::pread(fd_, data.data() + got, data.size() - got,
                              static_cast<off_t>(offset + static_cast<std::int64_t>(got)));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw PosixError(errno, "the staged file cannot be read");
    }
    // End of file stops the loop, and the string is shrunk to the bytes actually read.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  data.resize(got);
  return data;
}

}  // namespace varnel
