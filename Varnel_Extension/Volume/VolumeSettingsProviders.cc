#include "Varnel_Extension/Volume/VolumeSettingsProviders.h"

#include <cstdlib>

#include "Shared/Records/StorageSettings.h"
#include "Shared/Support/BundleInfo.h"

namespace varnel {

std::optional<std::string> conflictCopyOwner() {
  try {
    std::optional<StorageSettings::Values> values = StorageSettings::load();
    if (!values) return std::nullopt;
    return values->accountName;
  } catch (...) {
    return std::nullopt;
  }
}

std::int64_t cacheLimitBytesProvider() {
  // Tests and benchmarks run the limit far below the smallest the settings
  // allow (5 GB) from their own bundle information; an installed bundle
  // never carries the key. The file is read here, not through the process's
  // bundle information, which is read once and must not be read this early.
  if (const std::optional<std::string> test =
          BundleInfo::load(BundleInfo::mainFilePath()).text("TWTestCacheLimitBytes")) {
    char* end = nullptr;
    const long long bytes = std::strtoll(test->c_str(), &end, 10);
    if (end != test->c_str() && *end == '\0' && bytes > 0) return bytes;
  }
  try {
    return StorageSettings::effectiveCacheLimit(StorageSettings::load());
  } catch (...) {
    return StorageSettings::clampCacheLimit(StorageSettings::kDefaultCacheLimitBytes);
  }
}

}  // namespace varnel
