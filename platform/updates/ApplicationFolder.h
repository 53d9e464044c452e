#pragma once

// The folder Varnel runs from when installed: it holds only Varnel's files
// and "varnel-manifest.json", which names the application and every file of
// it. The updater replaces such a folder whole, and the move to
// ~/Applications copies exactly the files its manifest names; neither ever
// takes a folder without the manifest for Varnel's, since a program's
// folder may hold anything (~/.local/bin holds other programs).
#include <filesystem>
#include <string>
#include <vector>

namespace varnel {

class ApplicationFolder {
 public:
  static constexpr const char* kManifestName = "varnel-manifest.json";
  static constexpr const char* kApplicationId = "works.tarn.varnel";

  // Whether this user may replace the application folder holding
  // `program` (its real path), as an update does. A folder that holds
  // anything besides Varnel's files is never replaced: the old folder is
  // deleted, and what is not Varnel's would go with it.
  enum class Replaceable { yes, notApplicationFolder, holdsOtherFiles, notWritable };

  // Reads the manifest of `folder`, which must be a folder itself, not a
  // link to one. Throws UpdateError(installationFailed) saying what is
  // wrong: no manifest, another application's, or one that does not decode.
  static ApplicationFolder open(const std::filesystem::path& folder);

  static Replaceable replaceable(const std::filesystem::path& program);

  const std::filesystem::path& path() const { return path_; }
  // The names the manifest lists: plain file names in the folder, without
  // the manifest itself.
  const std::vector<std::string>& files() const { return files_; }
  bool lists(const std::string& name) const;

  // What the folder holds that is neither the manifest nor a listed file,
  // by name, sorted. Throws UpdateError(installationFailed) when the folder
  // cannot be listed.
  std::vector<std::string> unlistedEntries() const;
  // The listed files that are not regular files in the folder (missing,
  // links, folders, devices), in manifest order.
  std::vector<std::string> missingFiles() const;
  // What replacing the folder would delete that is not Varnel's, by name,
  // sorted: the unlisted entries, and the listed names that are there but
  // are not regular files (a user's folder called "Info.json", a link). A
  // listed file that is simply absent loses nothing. Throws like
  // unlistedEntries().
  std::vector<std::string> foreignEntries() const;

 private:
  ApplicationFolder(std::filesystem::path path, std::vector<std::string> files)
      : path_(std::move(path)), files_(std::move(files)) {}

  std::filesystem::path path_;
  std::vector<std::string> files_;
};

}  // namespace varnel
