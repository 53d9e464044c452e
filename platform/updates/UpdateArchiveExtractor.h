#pragma once

#include <filesystem>

namespace varnel {

// Unpacks a verified release archive (tar, optionally gzip-compressed) into an
// empty folder. Even a signed archive is handled as if hostile: an entry with
// an absolute path or a ".." component, a link that leaves the folder
// (followed as the file system follows it, through the archive's other
// links), an entry reached through a link, a hard link, a device or a name
// seen twice refuses the whole archive. Set-user and set-group bits are dropped.
class UpdateArchiveExtractor {
 public:
  // Throws UpdateError(extractionFailed); `destination` must not exist yet
  // and is removed again on failure.
  static void extract(const std::filesystem::path& archive,
                      const std::filesystem::path& destination);
};

}  // namespace varnel
