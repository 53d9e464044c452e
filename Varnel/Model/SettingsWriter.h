#pragma once

// The host's writes of the shared "settings.json" (the extension only reads
// it). Every write reads the file first and changes only what the caller
// changes, then replaces the file atomically.
//
// A file that is not a JSON object, or holds a key of the wrong type, is not
// silently overwritten (that would drop what it holds): it is kept aside as
// "settings.json.unreadable", the keys of it that still read with their right
// type are carried over, and the result is written. A write that fails is reported to the caller,
// which must not show the change as applied.
//
// Called from one thread at a time (the host's main thread); the host is the
// file's only writer.
#include <filesystem>
#include <functional>
#include <optional>

#include "Shared/Records/StorageSettings.h"

namespace varnel {

class SettingsWriter {
 public:
  using Values = StorageSettings::Values;
  using Change = std::function<void(Values&)>;

  SettingsWriter() = delete;

  // Writes `values` as the whole file. Throws PosixError: ENOENT without an
  // app-group container, the write's error otherwise (the previous file then
  // stays whole).
  static void save(const Values& values);
  static void save(const Values& values, const std::filesystem::path& file);

  // Reads the file (missing: every key absent), applies `change`, writes the
  // result and returns it. Throws as save().
  static Values update(const Change& change);
  static Values update(const std::filesystem::path& file, const Change& change);

  // Where an undecodable file is kept: the file's path + ".unreadable".
  static std::filesystem::path unreadablePath(const std::filesystem::path& file);
};

}  // namespace varnel
