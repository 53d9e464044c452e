/*
 * Looks tools up on a PATH-style list by calling stat on each folder/name candidate;
 * findExecutable applies that search to this process's PATH.
 */
#include "Varnel/Model/ExecutableSearch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string>

namespace varnel {

std::vector<std::filesystem::path> executablesOnPath(std::string_view name,
                                                     std::string_view pathVariable) {
  std::vector<std::filesystem::path> found;
  // A name with a slash is a path rather than something to look up, so it finds nothing.
  if (name.empty() || name.find('/') != std::string_view::npos) return found;
  // /bin and /usr/bin are often one folder: a file counts once.
  std::set<std::pair<dev_t, ino_t>> seen;
  std::size_t start = 0;
  // The <= test lets a trailing colon yield one last empty entry, which is skipped like the
  // others. For "/usr/bin::bin:/bin" only /usr/bin and /bin are searched.
  while (start <= pathVariable.size()) {
    std::size_t end = pathVariable.find(':', start);
    if (end == std::string_view::npos) end = pathVariable.size();
    const std::string_view folder = pathVariable.substr(start, end - start);
    start = end + 1;
    if (folder.empty() || folder.front() != '/') continue;
    const std::filesystem::path candidate = std::filesystem::path(folder) / name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        ::access(candidate.c_str(), X_OK) != 0) {
      continue;
    }
    // stat follows links, so a link and its target count once, under the first folder that has
    // them.
    if (seen.insert({st.st_dev, st.st_ino}).second) found.push_back(candidate);
  }
  return found;
}

std::optional<std::filesystem::path> findExecutable(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::vector<std::filesystem::path> found =
      executablesOnPath(name, path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin");
  if (found.empty()) return std::nullopt;
  return found.front();
}

}  // namespace varnel
