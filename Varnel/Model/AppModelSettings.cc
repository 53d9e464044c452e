// The block cache's limit, size and emptying, and the crash-report switch.
// The host only measures and removes the shared "blocks" folder; the
// extension fills it and reads the limit from the settings file itself.
#include <algorithm>
#include <system_error>

#include "Shared/Base/Concat.h"
#include "Shared/Base/Error.h"
#include "Varnel/Model/AppModel.h"
#include "Varnel/Model/CrashReportingSetting.h"
#include "Varnel/Model/SettingsWriter.h"

namespace varnel {
namespace {

constexpr std::int64_t kSmallestCacheLimit = 5'000'000'000;
constexpr std::int64_t kLargestCacheLimit = 200'000'000'000;

bool isHidden(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  return !name.empty() && name.front() == '.';
}

}  // namespace

std::optional<std::filesystem::path> AppModel::blocksDirectory() const {
  if (!appGroupContainer_) return std::nullopt;
  return *appGroupContainer_ / "blocks";
}

void AppModel::removeItemIfPresent(const std::filesystem::path& path) {
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::symlink_status(path, error);
  if (!std::filesystem::exists(status)) return;
  std::filesystem::remove_all(path, error);
  if (error) throw PosixError(error.value(), concat("removing ", path.string()));
}

std::int64_t AppModel::directorySize(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::recursive_directory_iterator it(folder, error), end;
  std::int64_t total = 0;
  for (; !error && it != end; it.increment(error)) {
    if (isHidden(it->path())) {
      if (it->is_directory(error)) it.disable_recursion_pending();
      error.clear();
      continue;
    }
    // Links are not followed: a link to a large file is not cache content.
    std::error_code entryError;
    const std::filesystem::file_status status = it->symlink_status(entryError);
    if (entryError || !std::filesystem::is_regular_file(status)) continue;
    const std::uintmax_t size = it->file_size(entryError);
    if (!entryError) total += static_cast<std::int64_t>(size);
  }
  return total;
}

ModelTask<> AppModel::refreshCacheSize() {
  const std::optional<std::filesystem::path> blocks = blocksDirectory();
  if (!blocks) {
    setCacheBytes(0);
    co_return;
  }
  auto measure = offMain([folder = *blocks] { return directorySize(folder); });
  setCacheBytes(co_await measure);
}

void AppModel::setCacheLimit(std::int64_t bytes) {
  const std::int64_t limit = std::clamp(bytes, kSmallestCacheLimit, kLargestCacheLimit);
  if (limit == cacheLimitBytes_) return;
  // Shown only once stored: the extension and the next launch read the file.
  if (!storeSetting("cache_limit_store_failed", "saving the cache limit",
                    [limit](StorageSettings::Values& v) { v.cacheLimitBytes = limit; })) {
    return;
  }
  setCacheLimitBytes(limit);
  logger_.info("cache_limit_changed", {LogField::num("bytes", limit)});
}

bool AppModel::storeSetting(const char* failureEvent, const std::string& operation,
                            const SettingsWriter::Change& change) {
  const std::optional<std::filesystem::path> file = settingsFile();
  // Without a container nothing is stored, and nothing can be.
  if (!file) return true;
  std::exception_ptr failure;
  try {
    // The file may have held another crash-report choice than the switch
    // showed (changed by hand since the model read it): the switch and the
    // reporter follow what was just written, which the next start reads.
    followCrashReporting(
        StorageSettings::crashReportingAllowed(SettingsWriter::update(*file, change)));
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) {
    // The setting is stored now: what its failed write said no longer
    // holds. An alert of anything else stays.
    if (settingFailure_ && settingFailure_->first == operation) {
      if (actionAlert_ == settingFailure_->second) setActionAlert(std::nullopt);
      settingFailure_.reset();
    }
    return true;
  }
  StorageAlert alert = StorageAlert::from(failure, operation);
  // Its "Try Again" would load the Drives; the setting is tried again
  // by changing it again.
  alert.action.reset();
  settingFailure_.emplace(operation, alert);
  setActionAlert(std::move(alert));
  logger_.error(failureEvent, {LogField::priv("error", describe(failure))});
  return false;
}

ModelTask<> AppModel::emptyCache() {
  const std::optional<std::filesystem::path> blocks = blocksDirectory();
  if (!blocks) co_return;
  mutateActiveOperations([](std::int64_t& count) { ++count; });
  setActionAlert(std::nullopt);
  std::exception_ptr failure;
  try {
    auto remove = offMain([folder = *blocks] { removeItemIfPresent(folder); });
    co_await remove;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    setActionAlert(StorageAlert::from(failure, "emptying the cache"));
    logger_.error("cache_empty_failed", {LogField::priv("error", describe(failure))});
  } else {
    setCacheBytes(0);
    logger_.info("cache_emptied");
  }
  mutateActiveOperations([](std::int64_t& count) { --count; });
}

void AppModel::setCrashReportingEnabled(bool value) {
  if (value == crashReportingEnabled_) return;
  // The running reporter, the switch on screen and the next start agree:
  // none of them changes unless the choice was stored.
  if (!storeSetting("crash_reporting_store_failed", "saving the crash report setting",
                    [value](StorageSettings::Values& v) { v.crashReportingEnabled = value; })) {
    return;
  }
  // Without a container nothing was stored or followed: the switch and the
  // reporter change alone.
  followCrashReporting(value);
}

void AppModel::followCrashReporting(bool enabled) {
  if (enabled == crashReportingEnabled_) return;
  crashReportingEnabled_ = enabled;
  emit crashReportingEnabledChanged();
  CrashReportingSetting::switchRunningReporter(enabled, CrashReporting::Process::host);
}

}  // namespace varnel
