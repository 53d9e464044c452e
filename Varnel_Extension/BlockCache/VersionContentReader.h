#pragma once

#include <cstdint>
#include <string>

namespace varnel {

// Reads bytes of a remote content version whose size is known. The upload
// path reads the unchanged bytes of an edited file's source version through
// it; the block cache implements it at background (read-ahead) urgency.
//
// Implementations must be safe to call from several threads at once.
class VersionContentReader {
 public:
  virtual ~VersionContentReader() = default;

  // The bytes of the version from `offset` on: at most `length` of them and
  // none at or past `fileSize`. A negative offset or length, a length of 0 or
  // an offset at or past `fileSize` gives no bytes. Throws the service
  // client's errors and file errors.
  virtual std::string read(const std::string& versionId, std::int64_t fileSize, std::int64_t offset,
                           std::int64_t length) = 0;
};

}  // namespace varnel
