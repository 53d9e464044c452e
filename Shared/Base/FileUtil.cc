/*
 * File helpers over POSIX calls that throw PosixError on failure, except readWholeFile, which
 * gives nothing. writeFileAtomically writes a hidden temporary beside the target and renames it
 * over. makeDirectories creates each component of a path in turn.
 */
#include "Shared/Base/FileUtil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "Shared/Base/Error.h"

namespace varnel {

void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  std::filesystem::path folder = path.parent_path();
  // Appended rather than `"." + name`: GCC 12 at -O3 reports a false -Wrestrict
  // for the insert at the front of a temporary string.
  std::string hidden = ".";
  hidden += path.filename().native();
  hidden += ".XXXXXX";
  std::string pattern = (folder / hidden).string();
  // mkstemp rewrites the XXXXXX in place, so it needs a mutable NUL-terminated buffer; the final
  // name is read back from it for rename and unlink.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  int fd = ::mkstemp(name.data());
  if (fd < 0) throw PosixError(errno, "create temporary file");
  auto fail = [&](const char* what) {
    // errno is saved first because close and unlink may overwrite it.
    int saved = errno;
    ::close(fd);
    ::unlink(name.data());
    throw PosixError(saved, what);
  };
  // mkstemp creates the file as 0600; the requested mode is set before any byte is written.
  if (::fchmod(fd, mode) != 0) fail("chmod");
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("write");
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) fail("fsync");
  // Checked, unlike the folder's close below, because a write error may surface only here, and the
  // target must not be replaced by a file that failed.
  if (::close(fd) != 0) {
    int saved = errno;
    ::unlink(name.data());
    throw PosixError(saved, "close");
  }
  if (::rename(name.data(), path.c_str()) != 0) {
    int saved = errno;
    ::unlink(name.data());
    throw PosixError(saved, "rename");
  }
  // Make the rename itself durable.
  int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

std::optional<std::string> readWholeFile(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // Any failure to open or read gives nothing; an empty file gives an empty string.
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

void makeDirectories(const std::filesystem::path& path, mode_t mode) {
  std::filesystem::path current;
  for (const auto& part : path) {
    current /= part;
    if (current == current.root_path()) continue;
    // EEXIST is tolerated for folders already there. A component that exists but is not a folder
    // shows up in the next mkdir or in the final stat.
    if (::mkdir(current.c_str(), mode) != 0 && errno != EEXIST) {
      throw PosixError(errno, "mkdir");
    }
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw PosixError(errno, "stat");
  if (!S_ISDIR(st.st_mode)) throw PosixError(ENOTDIR, "mkdir");
}

}  // namespace varnel
