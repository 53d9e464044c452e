#include "Varnel/Model/MountTable.h"

#include "Shared/Base/FileUtil.h"

namespace varnel {
namespace {

bool isOctalDigit(char c) { return c >= '0' && c <= '7'; }

// The space-separated fields of one mountinfo line.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= line.size()) {
    std::size_t end = line.find(' ', start);
    if (end == std::string_view::npos) end = line.size();
    out.push_back(line.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string_view lastPathComponent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string unescapeMountInfoField(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && isOctalDigit(field[i + 1]) &&
        isOctalDigit(field[i + 2]) && isOctalDigit(field[i + 3])) {
      out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                      (field[i + 3] - '0')));
      i += 3;
      continue;
    }
    out.push_back(field[i]);
  }
  return out;
}

std::vector<MountTableEntry> parseMountInfo(std::string_view text) {
  // id parent major:minor root mount-point options [optional...] - type source super-options
  std::vector<MountTableEntry> table;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::vector<std::string_view> f = fields(text.substr(start, end - start));
    start = end + 1;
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
