#pragma once

// Why the installer tool refused or failed at an update, left for the
// Varnel it starts again (or the next one the user starts): the tool's own
// output reaches no one. A small file that only its user may read, read
// once and removed.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace varnel {

class UpdateFailureNote {
 public:
  // The most a note holds, in bytes; a longer reason is cut short.
  static constexpr std::size_t kLimit = 2048;

  // Writes `reason` (cut to kLimit bytes at a character's start, then "…")
  // as `note`, mode 0600, its folder made (0700) when missing. False when it
  // cannot be written; nothing else depends on it.
  static bool write(const std::filesystem::path& note, const std::string& reason);

  // The reason `note` holds, at most kLimit bytes and more than nothing,
  // and removes it. Nothing when there is no note, or it is not a regular
  // file of this user's (then it is left alone).
  static std::optional<std::string> take(const std::filesystem::path& note);
};

}  // namespace varnel
