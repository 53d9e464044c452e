#include "platform/fskit/EntryRemover.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "Shared/Base/Error.h"
#include "Shared/Base/FileDescriptor.h"

namespace varnel {

namespace {

int openFolder(int folder, const std::string& name) {
  return ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace

EntryRemover::EntryRemover(const IncomingNames& names, std::uint64_t& serial,
                           const BareMountPoint::ConflictedName& conflictedName)
    : names_(names), serial_(serial), conflictedName_(conflictedName) {}

bool EntryRemover::remove(int folder, const std::string& name,
                          const std::function<bool(const struct stat&)>& stillMeant,
                          const std::function<bool()>& mayRemove) {
  // A folder of its own for each entry: the entry keeps its name there, so
  // one left behind goes back under it, however long it is.
  const std::string asideName = names_.name(++serial_);
  if (::mkdirat(folder, asideName.c_str(), 0700) != 0) return false;
  const FileDescriptor aside(openFolder(folder, asideName));
  bool removed = false;
  if (aside.get() >= 0 &&
      ::renameat2(folder, name.c_str(), aside.get(), name.c_str(), RENAME_NOREPLACE) == 0) {
    // A rename changes nothing that tells one file's contents from
    // another's but its change time: `stillMeant` looks at the rest.
    struct stat status {};
    if (::fstatat(aside.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
        stillMeant(status) && mayRemove()) {
      // A folder that is not empty any more stays (ENOTEMPTY).
      removed =
          ::unlinkat(aside.get(), name.c_str(), S_ISDIR(status.st_mode) ? AT_REMOVEDIR : 0) == 0;
    }
    if (!removed) putBack(aside.get(), folder, name);
  }
  // Stays, with the entry, when the entry could not go back: the next look
  // puts it back.
  (void)::unlinkat(folder, asideName.c_str(), AT_REMOVEDIR);
  return removed;
}

bool EntryRemover::isLeftover(int folder, const std::string& name) {
  struct stat status {};
  return IncomingNames::isIncoming(name) &&
         ::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISDIR(status.st_mode);
}

bool EntryRemover::putBackLeftover(int folder, const std::string& name) const {
  const FileDescriptor leftover(openFolder(folder, name));
  if (leftover.get() < 0) return errno == ENOENT;
  std::vector<std::string> held;
  try {
    held = BareMountPoint::namesIn(leftover.get(), name);
  } catch (const PosixError&) {
    return false;
  }
  for (const std::string& entry : held) putBack(leftover.get(), folder, entry);
  return ::unlinkat(folder, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT;
}

bool EntryRemover::putBack(int aside, int folder, const std::string& name) const {
  try {
    return renameBeside(aside, name, folder, name, conflictedName_, name).has_value();
  } catch (const PosixError&) {
    return false;
  }
}

std::optional<std::string> EntryRemover::renameBeside(
    int fromFolder, const std::string& from, int toFolder, const std::string& name,
    const BareMountPoint::ConflictedName& conflictedName, const std::string& shownPath) {
  if (::renameat2(fromFolder, from.c_str(), toFolder, name.c_str(), RENAME_NOREPLACE) == 0) {
    return name;
  }
  if (errno != EEXIST || !conflictedName) return std::nullopt;
  std::vector<std::string> siblings = BareMountPoint::namesIn(toFolder, shownPath);
  constexpr int kAttempts = 8;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // Another program may take the candidate first: then it counts as
    // taken, and the next one is tried.
    std::string candidate = conflictedName(name, siblings);
    if (::renameat2(fromFolder, from.c_str(), toFolder, candidate.c_str(), RENAME_NOREPLACE) == 0) {
      return candidate;
    }
    if (errno != EEXIST) return std::nullopt;
    siblings.push_back(std::move(candidate));
  }
  errno = EEXIST;
  return std::nullopt;
}

}  // namespace varnel
