#include "Varnel/Model/SettingsWriter.h"

#include <cerrno>
#include <system_error>

#include "Shared/Base/Error.h"
#include "Shared/Base/FileUtil.h"
#include "Shared/Base/JsonFields.h"
#include "Shared/Base/Logger.h"

namespace varnel {
namespace {

const Logger& logger() {
  static const Logger* l = new Logger("settings");
  return *l;
}

std::filesystem::path requireFile() {
  std::optional<std::filesystem::path> file = StorageSettings::fileURL();
  if (!file) throw PosixError(ENOENT, "there is no app-group container for the settings");
  return *file;
}

// The keys of an undecodable file that still read with their right type.
StorageSettings::Values salvage(const std::string& bytes) {
  StorageSettings::Values values;
  Json j = Json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return values;
  if (auto it = j.find("cacheLimitBytes"); it != j.end() && it->is_number_integer()) {
    values.cacheLimitBytes = it->get<std::int64_t>();
  }
  if (auto it = j.find("crashReportingEnabled"); it != j.end() && it->is_boolean()) {
    values.crashReportingEnabled = it->get<bool>();
  }
  if (auto it = j.find("accountName"); it != j.end() && it->is_string()) {
    values.accountName = it->get<std::string>();
  }
  return values;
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
  if (std::optional<std::string> bytes = readWholeFile(file)) {
    if (std::optional<Values> decoded = Values::decode(*bytes)) {
      values = *decoded;
    } else {
      values = salvage(*bytes);
      std::error_code ec;
      std::filesystem::rename(file, unreadablePath(file), ec);
      if (ec) {
        // Replacing the file now would lose what it holds for good.
        throw PosixError(ec.value(), "cannot keep the unreadable settings file aside");
      }
      logger().error("settings_unreadable_kept_aside");
    }
  } else if (std::error_code ec; std::filesystem::exists(file, ec) || ec) {
    // There but unreadable (permissions, I/O): writing would replace it
    // with only the changed key.
    throw PosixError(ec ? ec.value() : EACCES, "cannot read the settings file");
  }
  change(values);
  save(values, file);
  return values;
}

}  // namespace varnel
