#include "Varnel/Model/MountTable.h"

#include "Shared/Base/FileUtil.h"
#include "Shared/Support/MountInfoFields.h"

namespace varnel {
namespace {

std::string_view lastPathComponent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::vector<MountTableEntry> parseMountInfo(std::string_view text) {
  // id parent major:minor root mount-point options [optional...] - type source super-options
  std::vector<MountTableEntry> table;
  for (const std::vector<std::string_view>& f : mountInfoLines(text)) {
    std::size_t separator = 6;
    while (separator < f.size() && f[separator] != "-") ++separator;
    if (f.size() < 6 || separator + 2 >= f.size()) continue;
    table.push_back({unescapeMountInfoField(f[4]), unescapeMountInfoField(f[separator + 1]),
                     unescapeMountInfoField(f[separator + 2])});
  }
  return table;
}

std::optional<std::vector<MountTableEntry>> readMountTable(const std::filesystem::path& file) {
  std::optional<std::string> text = readWholeFile(file);
  if (!text) return std::nullopt;
  return parseMountInfo(*text);
}

std::string mountTableType(std::string_view fileSystemShortName) {
  return "fuse." + std::string(fileSystemShortName);
}

std::string realMountRootPath(const std::filesystem::path& mountRoot) {
  // The part that exists is resolved, the rest made lexically normal: a
  // root not made yet under a linked home still gets the real home's path.
  std::error_code error;
  std::string path = std::filesystem::weakly_canonical(mountRoot, error).string();
  if (error) path = mountRoot.lexically_normal().string();
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

bool isVolumeMounted(const std::vector<MountTableEntry>& table, std::string_view realMountRoot,
                     std::string_view mountName, std::string_view resourceName,
                     std::string_view fileSystemShortName) {
  std::string expected(realMountRoot);
  if (expected != "/") expected += '/';
  expected += mountName;
  // The last entry at a mount point is the one a lookup there reaches.
  const MountTableEntry* topmost = nullptr;
  for (const MountTableEntry& entry : table) {
    if (entry.mountPoint == expected) topmost = &entry;
  }
  return topmost != nullptr && topmost->fileSystemType == mountTableType(fileSystemShortName) &&
         lastPathComponent(topmost->source) == resourceName;
}

}  // namespace varnel
