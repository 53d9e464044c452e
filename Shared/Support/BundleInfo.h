#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "Shared/Base/JsonFields.h"

namespace varnel {

// The bundle information: the properties in "Info.json" beside the running
// executable. The environment variable VARNEL_BUNDLE_INFO names another file,
// so that tests and the demo can point a program at the local service.
class BundleInfo {
 public:
  explicit BundleInfo(Json properties);

  // The running process's information, read once on first use. A missing or
  // unreadable file gives an empty dictionary, so every value takes its default.
  static const BundleInfo& main();
  static BundleInfo load(const std::filesystem::path& file);
  static std::filesystem::path mainFilePath();

  // The value under key when it is text (empty text included), else nothing.
  std::optional<std::string> text(const std::string& key) const;
  // The value under key when it is true or false, else nothing.
  std::optional<bool> flag(const std::string& key) const;
  // The value under key if it is text, else `fallback`.
  std::string value(const std::string& key, const std::string& fallback) const;

 private:
  Json properties_;
};

}  // namespace varnel
