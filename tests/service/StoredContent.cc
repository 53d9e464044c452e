/*
 * Serves the bytes of a content version from a list of pieces without gathering them: file ranges,
 * spans of the generated pattern, or shared strings. read intersects the requested range with each
 * piece's span in order and hands the overlap to readPiece. readPiece dispatches on the piece's
 * kind, and each branch emits at most 1 MiB per sink call. slice and concat build new contents
 * from copied Piece records, which hold paths and shared_ptrs rather than bytes. bytes and
 * checksum are reads whose sinks append to a string or fold into a CRC register.
 */
#include "tests/service/StoredContent.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "Shared/Base/FileDescriptor.h"
#include "Varnel_Extension/Checksum/CRC64NVME.h"
#include "tests/service/ServiceModel.h"

namespace varnel::service {
namespace {

// 1 << 20 = 1,048,576 bytes: the most one sink call receives, and the largest buffer a read
// allocates.
constexpr std::int64_t kMostPerRead = 1 << 20;

// Reads [offset, offset + length) of the file, whole, in pieces to `sink`.
bool readFile(const std::filesystem::path& path, std::int64_t offset, std::int64_t length,
              const std::function<bool(std::string_view)>& sink) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw std::runtime_error("cannot open " + path.string());
  // The buffer is sized to min(length, 1 MiB), so a small read does not allocate a whole MiB, and
  // it is reused for each chunk. For example, 2.5 MiB is emitted as 1 MiB, 1 MiB, then 0.5 MiB.
  std::string buffer(static_cast<std::size_t>(std::min(length, kMostPerRead)), '\0');
  while (length > 0) {
    const auto want = static_cast<std::size_t>(std::min(length, kMostPerRead));
    std::size_t got = 0;
    // pread may return fewer bytes than asked, so this loops until the chunk is full and retries
    // on EINTR. End of file (0) or an error throws, so a file shorter than its piece is never sent
    // short.
    while (got < want) {
      const ssize_t n = ::pread(fd.get(), buffer.data() + got, want - got,
                                static_cast<off_t>(offset) + static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::runtime_error("short read of " + path.string());
      got += static_cast<std::size_t>(n);
    }
    // A sink returning false stops the read at once, and false propagates up through read.
    if (!sink(std::string_view(buffer.data(), want))) return false;
    offset += static_cast<std::int64_t>(want);
    length -= static_cast<std::int64_t>(want);
  }
  return true;
}

bool readGenerated(std::int64_t offset, std::int64_t length,
                   const std::function<bool(std::string_view)>& sink) {
  std::string buffer(static_cast<std::size_t>(std::min(length, kMostPerRead)), '\0');
  while (length > 0) {
    const auto want = static_cast<std::size_t>(std::min(length, kMostPerRead));
    for (std::size_t i = 0; i < want; ++i) {
      // Each byte comes from its absolute position in the pattern, so a range starting anywhere
      // matches the same bytes in a whole read.
      buffer[i] = ServiceModel::generatedByte(offset + static_cast<std::int64_t>(i));
    }
    if (!sink(std::string_view(buffer.data(), want))) return false;
    offset += static_cast<std::int64_t>(want);
    length -= static_cast<std::int64_t>(want);
  }
  return true;
}

bool readPiece(const StoredContent::Piece& piece, std::int64_t from, std::int64_t length,
               const std::function<bool(std::string_view)>& sink) {
  switch (piece.kind) {
    case StoredContent::Piece::Kind::file:
      return readFile(piece.path, piece.offset + from, length, sink);
    case StoredContent::Piece::Kind::generated:
      return readGenerated(piece.offset + from, length, sink);
    case StoredContent::Piece::Kind::memory:
      // The string is viewed, not copied. The start is piece.offset + from + at, and each
      // substring is at most 1 MiB, e.g. 1.5 MiB becomes substrings of 1 MiB and 0.5 MiB.
      for (std::int64_t at = 0; at < length; at += kMostPerRead) {
        const std::string_view all(*piece.bytes);
        if (!sink(all.substr(static_cast<std::size_t>(piece.offset + from + at),
                             static_cast<std::size_t>(std::min(kMostPerRead, length - at))))) {
          return false;
        }
      }
      return true;
  }
  return true;
}

}  // namespace

StoredContent::StoredContent(std::vector<Piece> pieces) {
  for (Piece& piece : pieces) {
    // Pieces of zero or negative length are dropped, so size_ is the sum of positive lengths and
    // no reader meets an empty span.
    if (piece.length <= 0) continue;
    size_ += piece.length;
    pieces_.push_back(std::move(piece));
  }
}

StoredContent::Piece StoredContent::filePiece(std::filesystem::path path, std::int64_t length) {
  Piece piece;
  piece.kind = Piece::Kind::file;
  piece.path = std::move(path);
  piece.length = length;
  return piece;
}

StoredContent::Piece StoredContent::generatedPiece(std::int64_t offset, std::int64_t length) {
  Piece piece;
  piece.kind = Piece::Kind::generated;
  piece.offset = offset;
  piece.length = length;
  return piece;
}

StoredContent::Piece StoredContent::memoryPiece(std::shared_ptr<const std::string> bytes) {
  Piece piece;
  piece.kind = Piece::Kind::memory;
  // offset stays 0 and length is the string's size, so the piece covers the whole string.
  piece.length = static_cast<std::int64_t>(bytes->size());
  piece.bytes = std::move(bytes);
  return piece;
}

bool StoredContent::read(std::int64_t offset, std::int64_t length,
                         const std::function<bool(std::string_view)>& sink) const {
  // Clamps the offset to [0, size_] and the length to [0, size_ - offset]. For example, size 100,
  // offset 90, length 50 gives end 100, and a negative length gives an empty read that returns
  // true.
  offset = std::clamp<std::int64_t>(offset, 0, size_);
  std::int64_t end = offset + std::clamp<std::int64_t>(length, 0, size_ - offset);
  std::int64_t start = 0;  // of the current piece within the content
  for (const Piece& piece : pieces_) {
    // With pieces of 10 and 20 bytes and a request for [5, 15), the first piece yields
    // readPiece(from 5, length 5) and the second readPiece(from 0, length 5).
    const std::int64_t pieceEnd = start + piece.length;
    const std::int64_t from = std::max(offset, start);
    const std::int64_t to = std::min(end, pieceEnd);
    if (from < to && !readPiece(piece, from - start, to - from, sink)) return false;
    start = pieceEnd;
    // Pieces starting at or past end cannot overlap, so the walk stops.
    if (start >= end) break;
  }
  return true;
}

std::string StoredContent::bytes(std::int64_t offset, std::int64_t length) const {
  std::string out;
  read(offset, length, [&out](std::string_view piece) {
    out.append(piece);
    return true;
  });
  return out;
}

StoredContent StoredContent::slice(std::int64_t offset, std::int64_t length) const {
  offset = std::clamp<std::int64_t>(offset, 0, size_);
  const std::int64_t end = offset + std::clamp<std::int64_t>(length, 0, size_ - offset);
  std::vector<Piece> pieces;
  std::int64_t start = 0;
  for (const Piece& piece : pieces_) {
    const std::int64_t pieceEnd = start + piece.length;
    const std::int64_t from = std::max(offset, start);
    const std::int64_t to = std::min(end, pieceEnd);
    if (from < to) {
      Piece part = piece;
      // Advancing the copy's offset works for every kind because readPiece always adds
      // piece.offset to the position it reads.
      part.offset += from - start;
      part.length = to - from;
      pieces.push_back(std::move(part));
    }
    start = pieceEnd;
  }
  return StoredContent(std::move(pieces));
}

// Pieces are appended as they are, and the constructor recomputes size_ from them.
StoredContent StoredContent::concat(const std::vector<StoredContent>& parts) {
  std::vector<Piece> pieces;
  for (const StoredContent& part : parts) {
    pieces.insert(pieces.end(), part.pieces_.begin(), part.pieces_.end());
  }
  return StoredContent(std::move(pieces));
}

std::uint64_t StoredContent::checksum() const {
  // The register starts at CRC64NVME::kInitialRegister, takes every chunk in order, and is
  // complemented when returned.
  std::uint64_t reg = CRC64NVME::kInitialRegister;
  read(0, size_, [&reg](std::string_view piece) {
    CRC64NVME::update(piece, reg);
    return true;
  });
  return ~reg;
}

}  // namespace varnel::service
