#pragma once

#include <cstdint>
#include <string>

namespace varnel {

// One release named by the update feed.
struct UpdateItem {
  std::string displayVersionString;  // "1.4.0"
  std::string versionString;         // the build, compared with the running one
  std::string archiveURL;            // https only
  std::uint64_t length = 0;          // the archive's exact size in bytes
  std::string sha256;                // lower-case hex of the archive
  std::string edSignature;           // base64 Ed25519 signature of the archive's bytes

  bool operator==(const UpdateItem&) const = default;
};

}  // namespace varnel
