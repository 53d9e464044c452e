#pragma once

// A home folder laid out as a user's, for the tests of what an update or a
// move may touch: other programs in ~/.local/bin, files in the home folder
// and in ~/Downloads, and Varnel installed by `cmake --install --prefix
// ~/.local` (its folder ~/.local/lib/varnel, the link ~/.local/bin/varnel).
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "ReleaseFixtures.h"

namespace varnel::updates_test {

class UserHome {
 public:
  explicit UserHome(std::filesystem::path home) : home_(std::move(home)) {
    namespace fs = std::filesystem;
    write("notes.txt", "my notes", 0644);
    write("Downloads/report.pdf", "%PDF", 0644);
    write("Downloads/photos/cat.jpg", "cat", 0644);
    write(".local/bin/other-tool", "#!/bin/sh\necho other\n", 0755);
    write(".local/bin/pip", "#!/bin/sh\necho pip\n", 0755);
    write(".local/share/other-app/data", "data", 0600);
  }

  const std::filesystem::path& path() const { return home_; }
  std::filesystem::path appFolder() const { return home_ / ".local/lib/varnel"; }
  std::filesystem::path binFolder() const { return home_ / ".local/bin"; }

  // Varnel as `cmake --install --prefix ~/.local` leaves it, its program
  // printing `version`.
  void installVarnel(const std::string& version) const {
    writeApplicationFolder(appFolder(), varnelFiles(version));
    std::filesystem::create_symlink("../lib/varnel/varnel", binFolder() / "varnel");
  }

  // The files of a Varnel release whose program prints `version`.
  static std::vector<TarEntry> varnelFiles(const std::string& version) {
    return {{TarEntry::file, "varnel", "#!/bin/sh\necho " + version + "\n", 0755},
            {TarEntry::file, "mount.twstorage", "#!/bin/sh\n", 0755},
            {TarEntry::file, "Info.json", "{}", 0644}};
  }

 private:
  void write(const std::string& name, const std::string& content, int mode) const {
    const std::filesystem::path file = home_ / name;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << content;
    std::filesystem::permissions(file, static_cast<std::filesystem::perms>(mode));
  }

  std::filesystem::path home_;
};

// Every entry below `root` and what it is (a file's bytes, a link's target, a
// folder), by path relative to `root`, without the subtrees in `except`.
inline std::map<std::string, std::string> treeOf(
    const std::filesystem::path& root, const std::vector<std::filesystem::path>& except = {}) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> tree;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    bool skipped = false;
    for (const fs::path& excluded : except) skipped = skipped || it->path() == excluded;
    if (skipped) {
      if (it->is_directory() && !it->is_symlink()) it.disable_recursion_pending();
      continue;
    }
    const std::string name = fs::relative(it->path(), root).string();
    if (it->is_symlink()) {
      tree[name] = "link to " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      tree[name] = "folder";
    } else {
      std::ifstream in(it->path());
      tree[name] = "file " + std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
  return tree;
}

}  // namespace varnel::updates_test
