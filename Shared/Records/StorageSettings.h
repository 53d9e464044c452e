#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace varnel {

// The shared "settings.json" in the app-group container. The host writes it
// atomically; every reader loads it afresh and keeps no copy.
class StorageSettings {
 public:
  struct Values {
    std::optional<std::int64_t> cacheLimitBytes;
    std::optional<bool> crashReportingEnabled;
    std::optional<std::string> accountName;

    bool operator==(const Values&) const = default;

    std::string encode() const;
    // Nothing when the text is not an object or a listed key has the wrong
    // type; the whole file then counts as unreadable.
    static std::optional<Values> decode(std::string_view text);
  };

  static constexpr std::int64_t kDefaultCacheLimitBytes = 20'000'000'000;
  static constexpr std::int64_t kMinimumCacheLimitBytes = 5'000'000'000;
  static constexpr std::int64_t kMaximumCacheLimitBytes = 200'000'000'000;

  StorageSettings() = delete;

  static std::optional<std::filesystem::path> fileURL();
  static std::optional<Values> load();
  static std::optional<Values> load(const std::filesystem::path& file);
  // Reports nothing: a failure leaves the previous file as it was.
  static void save(const Values& values);
  static void save(const Values& values, const std::filesystem::path& file);

  // The block cache's limit: the stored value or the default, clamped.
  static std::int64_t effectiveCacheLimit(const std::optional<Values>& values);
  static std::int64_t clampCacheLimit(std::int64_t bytes);
  // False only for a stored false.
  static bool crashReportingAllowed(const std::optional<Values>& values);
};

}  // namespace varnel
