#pragma once

// Removes an entry from beneath a mount without ever removing another in
// its place. There is no call that removes a name only while it still
// names a given file, so the entry is first set aside: renamed (atomically,
// replacing nothing) into a folder of the helper's own beside it, after
// which whatever takes its name (a file renamed over it, one made anew)
// stays where it is. Only there, checked again, is it removed; otherwise it
// goes back under its name, or under a conflicted copy's name when that
// was taken meanwhile.
//
// The folder it is set aside in bears one of the mount's incoming names,
// which no Drive holds. A helper that ends while an entry is set aside
// leaves that folder behind; the entries in it go back under their own
// names (putBackLeftover) at the next look, in sight again and brought in
// as any other, never under the helper's name.
// Not thread-safe.
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "Shared/Support/IncomingNames.h"
#include "platform/fskit/BareMountPoint.h"

namespace varnel {

class EntryRemover {
 public:
  // `serial` counts the incoming names taken so far. All outlive this.
  EntryRemover(const IncomingNames& names, std::uint64_t& serial,
               const BareMountPoint::ConflictedName& conflictedName);

  // Removes the entry `name` of the folder `folder` (a file, or an empty
  // folder) once it is set aside, if `stillMeant` holds for what was set
  // aside and then `mayRemove` holds; true when it was removed. The folder
  // must be writable.
  bool remove(int folder, const std::string& name,
              const std::function<bool(const struct stat&)>& stillMeant,
              const std::function<bool()>& mayRemove);

  // Whether the entry `name` of `folder` is a folder that an entry was set
  // aside in and left, by this helper or an earlier one.
  static bool isLeftover(int folder, const std::string& name);
  // Puts what the leftover `name` of `folder` holds back into `folder`,
  // then removes it; true when it is gone. The folder must be writable.
  bool putBackLeftover(int folder, const std::string& name) const;

  // Renames `from` of `fromFolder` to `name` in `toFolder`, or, when that
  // is taken, to a conflicted copy's name among `toFolder`'s entries:
  // nothing is replaced. The name it took; nullopt with errno set when it
  // took none (EEXIST: every name tried was taken, or `conflictedName` is
  // empty). Throws PosixError of listing `toFolder`, shown as `shownPath`.
  static std::optional<std::string> renameBeside(
      int fromFolder, const std::string& from, int toFolder, const std::string& name,
      const BareMountPoint::ConflictedName& conflictedName, const std::string& shownPath);

 private:
  // Puts the entry `name` of the folder `aside` back into `folder`; false
  // when it stays there.
  bool putBack(int aside, int folder, const std::string& name) const;

  const IncomingNames& names_;
  std::uint64_t& serial_;
  const BareMountPoint::ConflictedName& conflictedName_;
};

}  // namespace varnel
