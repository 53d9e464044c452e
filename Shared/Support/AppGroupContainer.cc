#include "Shared/Support/AppGroupContainer.h"

#include <cerrno>
#include <cstdlib>

#include "Shared/Support/Configuration.h"
#include "Shared/Support/Error.h"
#include "Shared/Support/FileUtil.h"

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

std::filesystem::path appGroupContainerURL() {
  std::optional<std::filesystem::path> container = appGroupContainer();
  if (!container) throw PosixError(EACCES);
  return *container;
}

}  // namespace varnel
