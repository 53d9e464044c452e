#pragma once

#include <cstdint>
#include <string>

namespace varnel {

// The figures of a volume's statistics, in bytes and files as the volume
// reckons them; the kernel edge turns bytes into blocks of `blockSize`.
struct FSStatFSResult {
  std::string fileSystemTypeName;
  std::uint64_t blockSize = 4096;
  std::uint64_t ioSize = 1 << 20;
  std::uint64_t totalBytes = 0;
  std::uint64_t availableBytes = 0;
  std::uint64_t freeBytes = 0;
  std::uint64_t usedBytes = 0;
  std::uint64_t totalFiles = 0;
  std::uint64_t freeFiles = 0;
};

// The fixed capabilities a volume reports; the Linux edge reads none of them
// today but keeps them beside the volume they describe.
struct FSVolumeSupportedCapabilities {
  bool supportsPersistentObjectIDs = false;
  bool supportsFastStatFS = false;
  bool supports2TBFiles = false;
  bool supports64BitObjectIDs = false;
  bool doesNotSupportSettingFilePermissions = false;
  bool doesNotSupportImmutableFiles = false;
};

}  // namespace varnel
