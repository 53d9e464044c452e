#include "Varnel_Extension/Checksum/OverlayChecksum.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "Shared/Base/Error.h"
#include "Varnel_Extension/Checksum/CRC64NVME.h"

namespace varnel {
namespace {

struct Piece {
  ByteRange range;
  bool fromSource = false;
};

std::string readChunk(const OverlayChecksum::RangeReader& reader, std::int64_t start,
                      std::int64_t end) {
  std::string bytes = reader(start, end);
  if (static_cast<std::int64_t>(bytes.size()) != end - start) {
    throw PosixError(EIO, "checksum read of " + std::to_string(end - start) + " bytes returned " +
                              std::to_string(bytes.size()));
  }
  return bytes;
}

// Dirty ranges outside the content (a range past the staging file's end)
// would otherwise turn into negative zero runs; only the part inside counts.
std::vector<ByteRange> clipped(const std::vector<ByteRange>& ranges, std::int64_t length) {
  std::vector<ByteRange> out;
  for (const ByteRange& r : ranges) {
    ByteRange c{std::max<std::int64_t>(r.start, 0), std::min(r.end, length)};
    if (!c.isEmpty()) out.push_back(c);
  }
  return out;
}

// The checksum of the content that differs from the base only in the dirty
// ranges: each dirty byte is the staged byte XOR the source byte below the
// valid length, the staged byte alone above it.
std::uint64_t differenceChecksum(const std::vector<ByteRange>& dirty, std::int64_t length,
                                 std::int64_t valid, const OverlayChecksum::RangeReader& staged,
                                 const OverlayChecksum::RangeReader& source) {
  std::uint64_t reg = CRC64NVME::kInitialRegister;
  std::int64_t cursor = 0;
  for (const ByteRange& range : dirty) {
    CRC64NVME::advanceRegister(reg, range.start - cursor);
    for (std::int64_t at = range.start; at < range.end; at += OverlayChecksum::kChunkBytes) {
      std::int64_t end = std::min(range.end, at + OverlayChecksum::kChunkBytes);
      std::string chunk = readChunk(staged, at, end);
      if (at < valid) {
        std::string below = readChunk(source, at, std::min(end, valid));
        for (std::size_t i = 0; i < below.size(); ++i) chunk[i] ^= below[i];
      }
      CRC64NVME::update(chunk, reg);
    }
    cursor = range.end;
  }
  return CRC64NVME::shifted(~reg, length - cursor);
}

std::uint64_t piecewiseChecksum(std::vector<Piece> pieces, std::int64_t length,
                                const OverlayChecksum::RangeReader& staged,
                                const OverlayChecksum::RangeReader& source) {
  std::sort(pieces.begin(), pieces.end(),
            [](const Piece& a, const Piece& b) { return a.range.start < b.range.start; });
  std::uint64_t reg = CRC64NVME::kInitialRegister;
  std::int64_t cursor = 0;
  for (const Piece& piece : pieces) {
    CRC64NVME::advanceRegister(reg, piece.range.start - cursor);
    const OverlayChecksum::RangeReader& reader = piece.fromSource ? source : staged;
    for (std::int64_t at = piece.range.start; at < piece.range.end;
         at += OverlayChecksum::kChunkBytes) {
      std::int64_t end = std::min(piece.range.end, at + OverlayChecksum::kChunkBytes);
      CRC64NVME::update(readChunk(reader, at, end), reg);
    }
    cursor = piece.range.end;
  }
  return CRC64NVME::shifted(~reg, length - cursor);
}

}  // namespace

std::optional<std::uint64_t> OverlayChecksum::contentChecksum(
    std::optional<std::uint64_t> sourceChecksum, std::int64_t contentLength,
    std::int64_t maxSourceBytes, const RangeReader& readStaged, const RangeReader& readSource,
    const Source& source) {
  const std::int64_t length = std::max<std::int64_t>(contentLength, 0);
  const std::int64_t valid = source.validBytes;
  const std::vector<ByteRange> dirty = clipped(source.dirtyRanges, length);

  std::int64_t dirtyBelowValid = 0;
  for (const ByteRange& r : dirty) {
    dirtyBelowValid += ByteRange{r.start, std::min(r.end, valid)}.length();
  }
  const std::vector<ByteRange> clean = ReplacementOverlay::cleanRanges(0, length, valid, dirty);
  std::int64_t cleanBytes = 0;
  for (const ByteRange& r : clean) cleanBytes += r.length();

  // The base (source then zeros) is only as long as the content when the
  // source fits inside it; an overlay whose source outgrows the content has
  // no such base, and the reading method covers it.
  const bool baseFits = valid == 0 || (valid == source.sizeBytes && source.sizeBytes <= length);
  if (sourceChecksum && baseFits && cleanBytes >= dirtyBelowValid) {
    if (dirtyBelowValid > maxSourceBytes) return std::nullopt;
    // CRC is affine: for equal-length messages, crc(a ^ b) = crc(a) ^ crc(b)
    // ^ crc(zeros), so content = base ^ difference needs only the dirty bytes.
    const std::uint64_t base = valid != 0
                                   ? CRC64NVME::shifted(*sourceChecksum, length - source.sizeBytes)
                                   : CRC64NVME::shifted(0, length);
    const std::uint64_t difference =
        differenceChecksum(dirty, length, valid, readStaged, readSource);
    return base ^ difference ^ CRC64NVME::shifted(0, length);
  }

  if (cleanBytes > maxSourceBytes) return std::nullopt;
  std::vector<Piece> pieces;
  pieces.reserve(clean.size() + dirty.size());
  for (const ByteRange& r : clean) pieces.push_back({r, true});
  for (const ByteRange& r : dirty) pieces.push_back({r, false});
  return piecewiseChecksum(std::move(pieces), length, readStaged, readSource);
}

OverlayChecksum::RangeReader OverlayChecksum::versionReader(VersionContentReader& reader,
                                                            std::string versionId,
                                                            std::int64_t sourceSizeBytes) {
  return [&reader, versionId = std::move(versionId), sourceSizeBytes](std::int64_t start,
                                                                      std::int64_t end) {
    return reader.read(versionId, sourceSizeBytes, start, end - start);
  };
}

OverlayChecksum::RangeReader OverlayChecksum::fileReader(int fd) {
  return [fd](std::int64_t start, std::int64_t end) {
    std::string bytes(static_cast<std::size_t>(std::max<std::int64_t>(end - start, 0)), '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::pread(fd, bytes.data() + done, bytes.size() - done,
                          static_cast<off_t>(start) + static_cast<off_t>(done));
      if (n < 0) {
        if (errno == EINTR) continue;
        throw PosixError(errno, "staging file read");
      }
      if (n == 0) break;  // short: the caller reports EIO
      done += static_cast<std::size_t>(n);
    }
    bytes.resize(done);
    return bytes;
  };
}

}  // namespace varnel
