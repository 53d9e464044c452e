/*
 * Holds a JSON object of properties and answers typed lookups that give nothing for a missing key
 * or the wrong type. main loads the process's file once, from the environment's path or from
 * "Info.json" beside the executable.
 */
#include "Shared/Support/BundleInfo.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

namespace varnel {

// A non-object is replaced by an empty object, so the lookups below always search an object.
BundleInfo::BundleInfo(Json properties)
    : properties_(properties.is_object() ? std::move(properties) : Json::object()) {}

std::filesystem::path BundleInfo::mainFilePath() {
  if (const char* env = std::getenv("VARNEL_BUNDLE_INFO"); env && *env) return env;
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // When /proc/self/exe cannot be read, a bare name is used, relative to the working folder.
  if (ec) return "Info.json";
  return exe.parent_path() / "Info.json";
}

BundleInfo BundleInfo::load(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return BundleInfo(Json::object());
  std::stringstream buffer;
  buffer << in.rdbuf();
  // Invalid JSON gives a discarded value instead of throwing, and then an empty object is used.
  Json parsed = Json::parse(buffer.str(), nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return BundleInfo(Json::object());
  return BundleInfo(std::move(parsed));
}

const BundleInfo& BundleInfo::main() {
  // Made once and never deleted, so it stays valid while the process exits.
  static const BundleInfo* info = new BundleInfo(load(mainFilePath()));
  return *info;
}

std::optional<std::string> BundleInfo::text(const std::string& key) const {
  auto it = properties_.find(key);
  if (it == properties_.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<bool> BundleInfo::flag(const std::string& key) const {
  auto it = properties_.find(key);
  if (it == properties_.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

std::string BundleInfo::value(const std::string& key, const std::string& fallback) const {
  std::optional<std::string> found = text(key);
  return found ? *found : fallback;
}

}  // namespace varnel
