#include "Shared/Support/AppGroupContainer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "Shared/Base/Error.h"
#include "Shared/Base/FileUtil.h"
#include "Shared/Support/Configuration.h"

namespace varnel {

std::optional<std::filesystem::path> dataHome() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && xdg[0] == '/') return std::filesystem::path(xdg);
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return std::filesystem::path(home) / ".local" / "share";
  return std::nullopt;
}

std::optional<std::filesystem::path> appGroupContainer() {
  std::optional<std::filesystem::path> base = dataHome();
  const std::string& identifier = appGroupIdentifier();
  // An identifier that could name another folder is no container at all.
  if (!base || identifier.empty() || identifier == "." || identifier == ".." ||
      identifier.find('/') != std::string::npos) {
    return std::nullopt;
  }
  std::filesystem::path container = *base / identifier;
  try {
    makeDirectories(container, 0700);
  } catch (const PosixError&) {
    return std::nullopt;
  }
  return container;
}

namespace {

constexpr mode_t kGroupAndOther = 077;

// Clears the group and other bits of one entry; symbolic links and what
// they point at are left alone.
void makePrivate(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;  // gone meanwhile
  if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return;
  if ((st.st_mode & kGroupAndOther) == 0) return;
  if (::chmod(path.c_str(), st.st_mode & 0700) != 0) {
    const int code = errno;
    if (code == EROFS || code == EPERM || code == EACCES) {
      throw PosixError(code == EROFS ? EROFS : EACCES, "the app-group container is not writable");
    }
    throw PosixError(code, "the app-group container cannot be made private");
  }
}

}  // namespace

void makeAppGroupContainerPrivate(const std::filesystem::path& container) {
  // The container first: once it is 0700, nothing inside is reachable by
  // another user even before the walk below has reached it.
  makePrivate(container);
  std::error_code error;
  std::filesystem::recursive_directory_iterator walk(
      container, std::filesystem::directory_options::skip_permission_denied, error);
  for (; !error && walk != std::filesystem::recursive_directory_iterator(); walk.increment(error)) {
    makePrivate(walk->path());
  }
  if (::access(container.c_str(), W_OK) != 0) {
    throw PosixError(errno == EROFS ? EROFS : EACCES, "the app-group container is not writable");
  }
}

std::filesystem::path appGroupContainerURL() {
  std::optional<std::filesystem::path> container = appGroupContainer();
  if (!container) throw PosixError(EACCES);
  return *container;
}

}  // namespace varnel
