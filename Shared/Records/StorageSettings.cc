#include "Shared/Records/StorageSettings.h"

#include <algorithm>

#include "Shared/Base/FileUtil.h"
#include "Shared/Base/JsonFields.h"
#include "Shared/Base/Logger.h"
#include "Shared/Support/AppGroupContainer.h"

namespace varnel {

std::string StorageSettings::Values::encode() const {
  Json j = Json::object();
  if (cacheLimitBytes) j["cacheLimitBytes"] = *cacheLimitBytes;
  if (crashReportingEnabled) j["crashReportingEnabled"] = *crashReportingEnabled;
  if (accountName) j["accountName"] = *accountName;
  return j.dump();
}

std::optional<StorageSettings::Values> StorageSettings::Values::decode(std::string_view text) {
  try {
    using namespace json_fields;
    Json j = parse(text);
    requireObject(j, "settings");
    Values v;
    v.cacheLimitBytes = optionalInt64(j, "cacheLimitBytes");
    v.crashReportingEnabled = optionalBool(j, "crashReportingEnabled");
    v.accountName = optionalString(j, "accountName");
    return v;
  } catch (const DecodingError&) {
    return std::nullopt;
  }
}

std::optional<std::filesystem::path> StorageSettings::fileURL() {
  std::optional<std::filesystem::path> container = appGroupContainer();
  if (!container) return std::nullopt;
  return *container / "settings.json";
}

std::optional<StorageSettings::Values> StorageSettings::load() {
  std::optional<std::filesystem::path> file = fileURL();
  if (!file) return std::nullopt;
  return load(*file);
}

std::optional<StorageSettings::Values> StorageSettings::load(const std::filesystem::path& file) {
  std::optional<std::string> bytes = readWholeFile(file);
  if (!bytes) return std::nullopt;
  return Values::decode(*bytes);
}

void StorageSettings::save(const Values& values) {
  std::optional<std::filesystem::path> file = fileURL();
  if (!file) return;
  save(values, *file);
}

void StorageSettings::save(const Values& values, const std::filesystem::path& file) {
  try {
    writeFileAtomically(file, values.encode(), 0600);
  } catch (const Error&) {
    // The previous file stays whole, so every reader still sees a valid
    // setting; the user is not told, the log is.
    Logger("settings")
        .dropped(LogLevel::error, "settings_save_failed", {LogField::priv("path", file.string())});
  }
}

std::int64_t StorageSettings::clampCacheLimit(std::int64_t bytes) {
  return std::clamp(bytes, kMinimumCacheLimitBytes, kMaximumCacheLimitBytes);
}

std::int64_t StorageSettings::effectiveCacheLimit(const std::optional<Values>& values) {
  std::int64_t limit = kDefaultCacheLimitBytes;
  if (values && values->cacheLimitBytes) limit = *values->cacheLimitBytes;
  return clampCacheLimit(limit);
}

bool StorageSettings::crashReportingAllowed(const std::optional<Values>& values) {
  return !(values && values->crashReportingEnabled == false);
}

}  // namespace varnel
