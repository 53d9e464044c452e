#pragma once

// The desktop entry that makes Varnel the handler of its sign-in links. An
// install made with `cmake --install` brings its own; a Varnel that runs
// from a folder of its own that the user may change (a release unpacked by
// hand, the copy the move makes in ~/Applications/Varnel) writes the same
// entry and icon under the user's data home itself, marked as its own, and
// keeps that entry pointing at the program it runs from. An entry it did
// not write is never touched. Not thread-safe; called once at launch.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Shared/Base/Logger.h"

namespace varnel {

class DesktopEntry {
 public:
  DesktopEntry() = delete;

  static constexpr const char* kFileName = "works.tarn.varnel.desktop";
  // The line that tells an entry this program wrote from any other.
  static constexpr const char* kOwnMarker = "X-Varnel-Self-Written=true";

  // Where the desktop looks for entries, in its order: the user's data home
  // first, then the system's data folders.
  struct Places {
    std::filesystem::path dataHome;
    std::vector<std::filesystem::path> dataDirs;
    // $XDG_DATA_HOME (else ~/.local/share) and $XDG_DATA_DIRS (else
    // /usr/local/share:/usr/share); relative folders are skipped. No data
    // home without an absolute $XDG_DATA_HOME or $HOME.
    static std::optional<Places> current();
  };

  // The install's entry, starting `program` by its full path, with the
  // marker; nothing when the path holds a character an entry cannot name
  // (", `, $, \, % or a line break; the install refuses those too).
  static std::optional<std::string> text(const std::filesystem::path& program);

  enum class Outcome {
    written,       // ours written or pointed at `program`
    upToDate,      // ours already starts `program`
    othersEntry,   // the desktop uses an entry this program did not write
    notOwnFolder,  // `program` is not in a folder of its own the user may change
    unnameable,    // its path cannot be written into an entry
    failed,        // the entry could not be written (logged)
  };
  // Puts our entry in `places.dataHome` for `program` (its real path) where
  // the desktop would otherwise find none, or where the one it finds is
  // ours and starts another program; copies the icon from the program's
  // folder beside it; refreshes the folder's MIME cache with
  // update-desktop-database when that tool is on the PATH.
  static Outcome ensure(const std::filesystem::path& program, const Places& places,
                        const Logger& logger);
};

}  // namespace varnel
