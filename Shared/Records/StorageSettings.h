#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
    // Each listed key on its own: one of the wrong type reads as absent and
    // the others keep their values, so a bad cache limit never undoes a
    // stored crash-report opt-out. Nothing when the text is not a JSON
    // object.
    static std::optional<Values> decode(std::string_view text);
  };

  // What a read made of the text: the values, and the listed keys whose
  // value had the wrong type (read as absent). A writer keeps such a file
  // aside rather than drop what it cannot read.
  struct Reading {
    Values values;
    std::vector<std::string> unreadableKeys;
  };
  static std::optional<Reading> read(std::string_view text);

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
