/*
 * Reads and writes the settings JSON file in the app group container. read parses text into
 * Values, keeping keys that decode and listing keys of the wrong type in unreadableKeys. load and
 * save resolve the file path, and return nothing or do nothing when no container exists. save
 * writes atomically and logs a failure. The clamp and effective-value helpers turn stored,
 * possibly absent values into the numbers callers use.
 */
#include "Shared/Records/StorageSettings.h"

#include <algorithm>

#include "Shared/Base/FileUtil.h"
#include "Shared/Base/JsonFields.h"
#include "Shared/Base/Logger.h"
#include "Shared/Support/AppGroupContainer.h"

namespace varnel {

std::string StorageSettings::Values::encode() const {
  Json j = Json::object();
  // Unset fields are left out, so the file holds only the fields that have values.
  if (cacheLimitBytes) j["cacheLimitBytes"] = *cacheLimitBytes;
  if (crashReportingEnabled) j["crashReportingEnabled"] = *crashReportingEnabled;
  if (accountName) j["accountName"] = *accountName;
  return j.dump();
}

namespace {

// Reads one key with `reader`; a value of the wrong type leaves the field
// absent and names the key.
template <typename T, typename Reader>
void readKey(const Json& object, const char* key, Reader reader, std::optional<T>& field,
             std::vector<std::string>& unreadable) {
  try {
    // One bad key does not spoil the others. The exception is caught per key, the assignment never
    // happens so the field stays absent in a fresh Reading, and the key is recorded.
    field = reader(object, key);
  } catch (const DecodingError&) {
    unreadable.emplace_back(key);
  }
}

}  // namespace

std::optional<StorageSettings::Reading> StorageSettings::read(std::string_view text) {
  using namespace json_fields;
  Json j;
  try {
    j = parse(text);
  } catch (const DecodingError&) {
    // Text that is not JSON at all gives nothing, unlike a single bad key.
    return std::nullopt;
  }
  // Valid JSON that is not an object, such as an array, also gives nothing.
  if (!j.is_object()) return std::nullopt;
  Reading r;
  readKey(j, "cacheLimitBytes", optionalInt64, r.values.cacheLimitBytes, r.unreadableKeys);
  readKey(j, "crashReportingEnabled", optionalBool, r.values.crashReportingEnabled,
          r.unreadableKeys);
  readKey(j, "accountName", optionalString, r.values.accountName, r.unreadableKeys);
  return r;
}

std::optional<StorageSettings::Values> StorageSettings::Values::decode(std::string_view text) {
  std::optional<Reading> reading = read(text);
  if (!reading) return std::nullopt;
  // decode keeps the readable values and drops the list of unreadable keys.
  return std::move(reading->values);
}

std::optional<std::filesystem::path> StorageSettings::fileURL() {
  std::optional<std::filesystem::path> container = appGroupContainer();
  // Without a container there is no path, so load returns nothing and save does nothing.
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
  // A file that cannot be read gives the same nothing as corrupt contents.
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
    // The file is written with owner-only permissions.
    writeFileAtomically(file, values.encode(), 0600);
  } catch (const Error&) {
    // The previous file stays whole, so every reader still sees a valid
    // setting; the user is not told, the log is.
    Logger("settings")
        .dropped(LogLevel::error, "settings_save_failed", {LogField::priv("path", file.string())});
  }
}

std::int64_t StorageSettings::clampCacheLimit(std::int64_t bytes) {
  // std::clamp needs the minimum to be no greater than the maximum.
  return std::clamp(bytes, kMinimumCacheLimitBytes, kMaximumCacheLimitBytes);
}

std::int64_t StorageSettings::effectiveCacheLimit(const std::optional<Values>& values) {
  std::int64_t limit = kDefaultCacheLimitBytes;
  // With no values or no stored limit, the default is used; any value is then clamped, so a stored
  // limit below the minimum becomes the minimum.
  if (values && values->cacheLimitBytes) limit = *values->cacheLimitBytes;
  return clampCacheLimit(limit);
}

bool StorageSettings::crashReportingAllowed(const std::optional<Values>& values) {
  // Only an explicit false disables crash reporting; missing settings or a missing key allow it.
  return !(values && values->crashReportingEnabled == false);
}

}  // namespace varnel
