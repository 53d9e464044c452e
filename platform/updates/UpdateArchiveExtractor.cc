#include "platform/updates/UpdateArchiveExtractor.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Shared/Base/Concat.h"
#include "Shared/Base/FileDescriptor.h"
#include "platform/updates/UpdateError.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;

template <typename... Pieces>
[[noreturn]] void refuse(const Pieces&... pieces) {
  throw UpdateError(UpdateError::extractionFailed,
                    concat("The update cannot be unpacked: ", pieces..., "."));
}

// The entry's path as components, or a refusal: no absolute path, no "..",
// no empty name. "." components and a trailing "/" are dropped.
std::vector<std::string> safeComponents(const std::string& name) {
  if (name.empty() || name.front() == '/') refuse("\"", name, "\" is not a relative path");
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start < name.size()) {
    std::size_t slash = name.find('/', start);
    if (slash == std::string::npos) slash = name.size();
    std::string part = name.substr(start, slash - start);
    if (part == "..") refuse("\"", name, "\" climbs out of the update");
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    start = slash + 1;
  }
  if (parts.empty()) refuse("an entry has no name");
  return parts;
}

std::string join(const std::vector<std::string>& parts, std::size_t count) {
  std::string path;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) path += '/';
    path += parts[i];
  }
  return path;
}

// The components of a link's text; empty ones and "." dropped.
std::vector<std::string> linkComponents(const std::string& target) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= target.size()) {
    std::size_t slash = target.find('/', start);
    if (slash == std::string::npos) slash = target.size();
    std::string part = target.substr(start, slash - start);
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    start = slash + 1;
  }
  return parts;
}

// Whether the link at `linkPath` points into the update, followed the way the
// file system follows it: component by component from the link's folder,
// each component that is one of the update's `links` replaced by that link's
// target. Its own text alone proves nothing: "z -> a/b/c/y/../../../.." stays
// inside as text, yet leaves when y is "../../..". A component that is no
// link counts as a folder; more than 40 links on the way (a loop) is refused,
// as the kernel refuses them.
bool linkStaysInside(const std::vector<std::string>& linkPath,
                     const std::map<std::string, std::string>& links) {
  std::vector<std::string> at(linkPath.begin(), linkPath.end() - 1);
  std::deque<std::string> pending;
  const std::string& own = links.at(join(linkPath, linkPath.size()));
  if (own.empty() || own.front() == '/') return false;
  for (std::string& part : linkComponents(own)) pending.push_back(std::move(part));
  int followed = 0;
  while (!pending.empty()) {
    std::string part = std::move(pending.front());
    pending.pop_front();
    if (part == "..") {
      if (at.empty()) return false;
      at.pop_back();
      continue;
    }
    at.push_back(std::move(part));
    const auto link = links.find(join(at, at.size()));
    if (link == links.end()) continue;
    if (++followed > 40 || link->second.empty() || link->second.front() == '/') return false;
    at.pop_back();
    const std::vector<std::string> target = linkComponents(link->second);
    pending.insert(pending.begin(), target.begin(), target.end());
  }
  return true;
}

struct ArchiveReader {
  archive* handle = archive_read_new();
  ~ArchiveReader() {
    if (handle != nullptr) archive_read_free(handle);
  }
};

void writeFile(archive* reader, const fs::path& path, mode_t mode, la_int64_t fullSize) {
  FileDescriptor fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (fd.get() < 0) refuse("\"", path.string(), "\" cannot be created: ", std::strerror(errno));
  const void* block = nullptr;
  std::size_t size = 0;
  la_int64_t offset = 0;
  for (;;) {
    int status = archive_read_data_block(reader, &block, &size, &offset);
    if (status == ARCHIVE_EOF) break;
    if (status != ARCHIVE_OK)
      refuse(archive_error_string(reader) ? archive_error_string(reader) : "a damaged entry");
    const char* bytes = static_cast<const char*>(block);
    while (size > 0) {
      ssize_t written = ::pwrite(fd.get(), bytes, size, offset);
      if (written < 0) {
        if (errno == EINTR) continue;
        refuse("\"", path.string(), "\" cannot be written: ", std::strerror(errno));
      }
      bytes += written;
      size -= static_cast<std::size_t>(written);
      offset += written;
    }
  }
  // A sparse entry may end in a hole, which no data block reaches.
  if (::ftruncate(fd.get(), fullSize) != 0 || ::fchmod(fd.get(), mode) != 0 || fd.close() != 0) {
    refuse("\"", path.string(), "\" cannot be finished: ", std::strerror(errno));
  }
}

void extractInto(const fs::path& archivePath, const fs::path& destination) {
  ArchiveReader reader;
  if (reader.handle == nullptr) refuse("out of memory");
  archive_read_support_filter_gzip(reader.handle);
  archive_read_support_filter_none(reader.handle);
  archive_read_support_format_tar(reader.handle);
  if (archive_read_open_filename(reader.handle, archivePath.c_str(), 64 * 1024) != ARCHIVE_OK) {
    refuse(archive_error_string(reader.handle) ? archive_error_string(reader.handle)
                                               : "unreadable");
  }

  std::set<std::string> seen;
  std::map<std::string, std::string> links;  // each link's name and target
  archive_entry* entry = nullptr;
  for (;;) {
    int status = archive_read_next_header(reader.handle, &entry);
    if (status == ARCHIVE_EOF) break;
    if (status != ARCHIVE_OK) {
      refuse(archive_error_string(reader.handle) ? archive_error_string(reader.handle)
                                                 : "a damaged header");
    }
    const char* rawName = archive_entry_pathname(entry);
    const std::vector<std::string> parts = safeComponents(rawName ? rawName : "");
    const std::string name = join(parts, parts.size());
    for (std::size_t i = 1; i < parts.size(); ++i) {
      if (links.count(join(parts, i))) refuse("\"", name, "\" lies behind a link");
    }
    if (archive_entry_hardlink(entry) != nullptr) refuse("\"", name, "\" is a hard link");
    if (!seen.insert(name).second) refuse("\"", name, "\" appears twice");

    const fs::path path = destination / name;
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) refuse("the folder of \"", name, "\" cannot be created: ", ec.message());
    const mode_t permissions = archive_entry_perm(entry) & 0777;
    switch (archive_entry_filetype(entry)) {
      case AE_IFDIR:
        if (::mkdir(path.c_str(), permissions | 0700) != 0 && errno != EEXIST) {
          refuse("\"", name, "\" cannot be created: ", std::strerror(errno));
        }
        if (!fs::is_directory(fs::symlink_status(path))) refuse("\"", name, "\" is not a folder");
        break;
      case AE_IFREG:
        writeFile(reader.handle, path, permissions | 0600, archive_entry_size(entry));
        break;
      case AE_IFLNK: {
        const char* target = archive_entry_symlink(entry);
        if (target == nullptr) refuse("the link \"", name, "\" has no target");
        links.emplace(name, target);
        if (!linkStaysInside(parts, links)) {
          refuse("the link \"", name, "\" points out of the update");
        }
        if (::symlink(target, path.c_str()) != 0) {
          refuse("\"", name, "\" cannot be created: ", std::strerror(errno));
        }
        break;
      }
      default: refuse("\"", name, "\" is neither a file, a folder nor a link");
    }
  }
  // A link that comes later may lie on the way of an earlier one, so every
  // link is followed again once all of them are known.
  for (const auto& [name, target] : links) {
    if (!linkStaysInside(safeComponents(name), links)) {
      refuse("the link \"", name, "\" points out of the update");
    }
  }
}

}  // namespace

void UpdateArchiveExtractor::extract(const fs::path& archive, const fs::path& destination) {
  if (::mkdir(destination.c_str(), 0755) != 0) {
    refuse("\"", destination.string(), "\" cannot be created: ", std::strerror(errno));
  }
  try {
    extractInto(archive, destination);
  } catch (...) {
    std::error_code ignored;
    fs::remove_all(destination, ignored);
    throw;
  }
}

}  // namespace varnel
