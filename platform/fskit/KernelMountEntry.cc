/*
 * Reads the mount table and finds FUSE mounts in it, working on the fields that mountInfoLines
 * splits each line into. A mount is told by field 0 (mount ID) together with field 2
 * (major:minor), and its mount point is field 4. The file system type is the field just after the
 * "-" that ends the optional fields.
 */
#include "platform/fskit/KernelMountEntry.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "Shared/Support/MountInfoFields.h"

namespace varnel {

// pread from offset 0 reads the table from its start whatever the descriptor's position, retries
// on EINTR, and ends at the first zero-length read.
std::optional<std::string> KernelMountEntry::readTable(int fd) {
  std::string table;
  char chunk[4096];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, chunk, sizeof chunk, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return table;
    table.append(chunk, static_cast<std::size_t>(n));
    at += n;
  }
}

std::optional<KernelMountEntry> KernelMountEntry::topmostFuseMountAt(std::string_view table,
                                                                     std::string_view mountPoint) {
  std::optional<KernelMountEntry> found;
  for (const std::vector<std::string_view>& fields : mountInfoLines(table)) {
    // Optional fields start at index 6, so "36 35 0:45 / /mnt rw shared:1 - fuse.x src rw" has its
    // "-" at 7 and its type at 8.
    std::size_t separator = 6;
    while (separator < fields.size() && fields[separator] != "-") ++separator;
    // A line with no "-", or nothing after it, is skipped.
    if (separator + 1 >= fields.size()) continue;
    const std::string_view type = fields[separator + 1];
    if (type != "fuse" && !type.starts_with("fuse.")) continue;
    // A later line at the same point is mounted over an earlier one.
    if (unescapeMountInfoField(fields[4]) == mountPoint) {
      found = KernelMountEntry(std::string(fields[0]), std::string(fields[2]));
    }
  }
  return found;
}

bool KernelMountEntry::listedIn(std::string_view table) const {
  for (const std::vector<std::string_view>& fields : mountInfoLines(table)) {
    if (fields.size() > 2 && fields[0] == id_ && fields[2] == device_) return true;
  }
  return false;
}

}  // namespace varnel
