#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Shared/Records/ReplacementOverlay.h"
#include "Varnel_Extension/BlockCache/VersionContentReader.h"

namespace varnel {

// The CRC-64/NVME of the content that a sparse staged copy and its overlay
// describe: clean bytes below the overlay's valid length from the source
// version, dirty bytes from the staging file, every other byte zero.
//
// Most bytes of an edited file still live in the remote source version, so
// the computation reads as few of them as it can: given the service's
// checksum of the source, it reads only the dirty ranges (of both sides)
// when that costs fewer source bytes than reading every clean byte.
class OverlayChecksum {
 public:
  // Reads [start, end); must return exactly end - start bytes.
  using RangeReader = std::function<std::string(std::int64_t start, std::int64_t end)>;

  static constexpr std::int64_t kChunkBytes = 8 * 1024 * 1024;
  // What the upload path allows one checksum to fetch of the source.
  static constexpr std::int64_t kDefaultMaxSourceBytes = 256 * 1024 * 1024;

  struct Source {
    std::int64_t sizeBytes = 0;
    std::int64_t validBytes = 0;
    std::vector<ByteRange> dirtyRanges;

    static Source of(const ReplacementOverlay& overlay) {
      return {overlay.sourceSizeBytes, overlay.sourceValidBytes, overlay.dirtyRanges};
    }
  };

  OverlayChecksum() = delete;

  // The content checksum, or nothing when the cheaper method would read more
  // than `maxSourceBytes` of the source. Reads run one at a time, in offset
  // order, on the calling thread, in chunks of at most kChunkBytes. Throws
  // PosixError(EIO) when a reader returns a wrong number of bytes; a
  // reader's own error passes through unchanged.
  static std::optional<std::uint64_t> contentChecksum(std::optional<std::uint64_t> sourceChecksum,
                                                      std::int64_t contentLength,
                                                      std::int64_t maxSourceBytes,
                                                      const RangeReader& readStaged,
                                                      const RangeReader& readSource,
                                                      const Source& source);

  // A reader of the source version through `reader`, which must outlive it.
  static RangeReader versionReader(VersionContentReader& reader, std::string versionId,
                                   std::int64_t sourceSizeBytes);
  // A reader of an open file; the descriptor must stay open while it is used.
  static RangeReader fileReader(int fd);
};

}  // namespace varnel
