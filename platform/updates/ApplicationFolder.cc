/*
 * Reads an application folder through its manifest and compares what the folder holds with it.
 * open accepts only a real folder holding a regular manifest no larger than 64 KiB, whose JSON
 * names this application and lists distinct plain file names; anything else throws UpdateError
 * installationFailed. replaceable uses open to decide whether a program's folder can be updated.
 * unlistedEntries, missingFiles and foreignEntries measure the folder against the list.
 */
#include "platform/updates/ApplicationFolder.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>

#include "Shared/Base/Concat.h"
#include "platform/updates/UpdateError.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;

// Far more than any manifest of ours: a larger file is not one.
constexpr std::uintmax_t kManifestLimit = 64 * 1024;

template <typename... Pieces>
[[noreturn]] void notOurs(const fs::path& folder, const Pieces&... pieces) {
  throw UpdateError(UpdateError::installationFailed,
                    concat(folder.string(), " is not Varnel's application folder: ", pieces...));
}

// A plain name stays directly inside the folder: not empty, not "." or "..", with no slash or NUL,
// and not the manifest's own name.
bool plainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos && name != ApplicationFolder::kManifestName;
}

}  // namespace

ApplicationFolder ApplicationFolder::open(const fs::path& folder) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(folder, ec);
  // symlink_status does not follow links, so a link to a folder is refused as not a folder.
  if (ec || !fs::is_directory(status)) notOurs(folder, "it is not a folder");
  const fs::path manifest = folder / kManifestName;
  const fs::file_status manifestStatus = fs::symlink_status(manifest, ec);
  if (ec || !fs::is_regular_file(manifestStatus)) {
    notOurs(folder, "it holds no ", kManifestName, " naming Varnel's files");
  }
  // On error file_size gives the largest value, which also exceeds the limit; either way the
  // manifest is refused.
  if (fs::file_size(manifest, ec) > kManifestLimit || ec) {
    notOurs(folder, "its ", kManifestName, " is not a manifest");
  }
  std::ifstream in(manifest);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  // Parsing without exceptions yields a discarded value for malformed text, which fails is_object,
  // so bad JSON is reported as not decoding.
  const nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
  if (!json.is_object() || !json.contains("application") || !json["application"].is_string() ||
      !json.contains("files") || !json["files"].is_array()) {
    notOurs(folder, "its ", kManifestName, " does not decode");
  }
  if (json["application"].get<std::string>() != kApplicationId) {
    notOurs(folder, "its ", kManifestName, " names another application");
  }
  std::vector<std::string> files;
  std::set<std::string> seen;
  for (const nlohmann::json& entry : json["files"]) {
    // The set catches repeats: for ["a","a"] the second "a" fails to insert and is refused.
    if (!entry.is_string() || !plainName(entry.get<std::string>()) ||
        !seen.insert(entry.get<std::string>()).second) {
      notOurs(folder, "its ", kManifestName, " lists ", entry.dump(), ", not a file name");
    }
    files.push_back(entry.get<std::string>());
  }
  return ApplicationFolder(folder, std::move(files));
}

ApplicationFolder::Replaceable ApplicationFolder::replaceable(const fs::path& program) {
  std::error_code ec;
  // canonical resolves links, so a program started through one is judged by the folder of the file
  // it names.
  const fs::path real = fs::canonical(program, ec);
  if (ec) return Replaceable::notApplicationFolder;
  const fs::path folder = real.parent_path();
  try {
    const ApplicationFolder application = open(folder);
    if (!application.lists(real.filename().string())) return Replaceable::notApplicationFolder;
    // The installer refuses such a folder once the application has quit;
    // it is never offered an update in the first place.
    if (!application.foreignEntries().empty()) return Replaceable::holdsOtherFiles;
  } catch (const UpdateError&) {
    // Any problem open or foreignEntries raises means the folder is not treated as an application
    // folder, rather than an error.
    return Replaceable::notApplicationFolder;
  }
  // The update renames the folder aside and stages beside it: both the
  // folder and the one holding it must be ours to change.
  if (::access(folder.c_str(), W_OK) != 0 || ::access(folder.parent_path().c_str(), W_OK) != 0) {
    return Replaceable::notWritable;
  }
  return Replaceable::yes;
}

bool ApplicationFolder::lists(const std::string& name) const {
  return std::find(files_.begin(), files_.end(), name) != files_.end();
}

std::vector<std::string> ApplicationFolder::unlistedEntries() const {
  std::vector<std::string> unlisted;
  std::error_code ec;
  // increment(ec) ends the loop on the first failure, which is then thrown below instead of
  // yielding a partial list.
  for (fs::directory_iterator it(path_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name != kManifestName && !lists(name)) unlisted.push_back(name);
  }
  if (ec) notOurs(path_, "it cannot be listed (", ec.message(), ")");
  std::sort(unlisted.begin(), unlisted.end());
  return unlisted;
}

std::vector<std::string> ApplicationFolder::missingFiles() const {
  std::vector<std::string> missing;
  for (const std::string& name : files_) {
    std::error_code ec;
    // A listed name that is absent, a link, a folder or unreadable counts as missing.
    if (!fs::is_regular_file(fs::symlink_status(path_ / name, ec)) || ec) missing.push_back(name);
  }
  return missing;
}

std::vector<std::string> ApplicationFolder::foreignEntries() const {
  std::vector<std::string> foreign = unlistedEntries();
  for (const std::string& name : files_) {
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(path_ / name, ec);
    // An absent listed file is not foreign (missingFiles reports it); any other failure to look
    // throws.
    if (ec && ec != std::errc::no_such_file_or_directory) {
      notOurs(path_, "\"", name, "\" cannot be looked at (", ec.message(), ")");
    }
    // A listed name that exists but is no regular file joins the unlisted entries; both are sorted
    // together.
    if (fs::exists(status) && !fs::is_regular_file(status)) foreign.push_back(name);
  }
  std::sort(foreign.begin(), foreign.end());
  return foreign;
}

}  // namespace varnel
