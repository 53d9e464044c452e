/*
 * Implements the settings file's read-modify-write. update reads the bytes and decodes them with
 * StorageSettings. A partly or wholly undecodable file is moved aside before anything is written.
 * The caller's change is then applied, and save writes the whole result atomically with mode 0600.
 */
#include "Varnel/Model/SettingsWriter.h"

#include <cerrno>
#include <system_error>

#include "Shared/Base/Error.h"
#include "Shared/Base/FileUtil.h"
#include "Shared/Base/Logger.h"

namespace varnel {
namespace {

// Created once and never deleted, so it stays usable even during static teardown.
const Logger& logger() {
  static const Logger* l = new Logger("settings");
  return *l;
}

std::filesystem::path requireFile() {
  std::optional<std::filesystem::path> file = StorageSettings::fileURL();
  if (!file) throw PosixError(ENOENT, "there is no app-group container for the settings");
  return *file;
}

// Joins the unreadable keys with commas for the log; keys a and b give "a,b".
std::string keyList(const std::vector<std::string>& keys) {
  std::string list;
  for (const std::string& key : keys) list += (list.empty() ? "" : ",") + key;
  return list;
}

}  // namespace

std::filesystem::path SettingsWriter::unreadablePath(const std::filesystem::path& file) {
  std::filesystem::path kept = file;
  kept += ".unreadable";
  return kept;
}

void SettingsWriter::save(const Values& values) { save(values, requireFile()); }

void SettingsWriter::save(const Values& values, const std::filesystem::path& file) {
  writeFileAtomically(file, values.encode(), 0600);
}

SettingsWriter::Values SettingsWriter::update(const Change& change) {
  return update(requireFile(), change);
}

SettingsWriter::Values SettingsWriter::update(const std::filesystem::path& file,
                                              const Change& change) {
  Values values;
  // When the file reads, every key that decoded is kept, even if other keys failed.
  if (std::optional<std::string> bytes = readWholeFile(file)) {
    std::optional<StorageSettings::Reading> reading = StorageSettings::read(*bytes);
    if (reading) values = reading->values;
    // The rename comes before any write, so the old bytes survive under the .unreadable name
    // whatever the write does.
    if (!reading || !reading->unreadableKeys.empty()) {
      std::error_code ec;
      std::filesystem::rename(file, unreadablePath(file), ec);
      if (ec) {
        // Replacing the file now would lose what it holds for good.
        throw PosixError(ec.value(), "cannot keep the unreadable settings file aside");
      }
      logger().error("settings_unreadable_kept_aside",
                     {LogField::pub("keys", reading ? keyList(reading->unreadableKeys) : "all")});
    }
  } else if (std::error_code ec; std::filesystem::exists(file, ec) || ec) {
    // There but unreadable (permissions, I/O): writing would replace it
    // with only the changed key.
    throw PosixError(ec ? ec.value() : EACCES, "cannot read the settings file");
  }
  // change runs on the values that were read, so keys it leaves alone keep what the file held.
  change(values);
  save(values, file);
  return values;
}

}  // namespace varnel
