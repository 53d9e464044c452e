#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace varnel::service {

// The bytes of a content version as a run of pieces held elsewhere: files on
// disk (uploaded parts), ranges of the generated pattern, or shared strings.
// A version assembled from gigabytes of uploaded parts is served, copied and
// checksummed from the part files without ever being held in memory or
// copied on disk: a copy of a range is a new run over the same pieces.
//
// Immutable once built; thread-safe for reads. Files named by a piece must
// outlive every StoredContent that names them.
class StoredContent {
 public:
  struct Piece {
    enum class Kind { file, generated, memory };
    Kind kind = Kind::memory;
    std::filesystem::path path;                // file
    std::shared_ptr<const std::string> bytes;  // memory
    std::int64_t offset = 0;                   // into the file, the pattern or the string
    std::int64_t length = 0;
  };

  StoredContent() = default;
  explicit StoredContent(std::vector<Piece> pieces);

  static Piece filePiece(std::filesystem::path path, std::int64_t length);
  static Piece generatedPiece(std::int64_t offset, std::int64_t length);
  static Piece memoryPiece(std::shared_ptr<const std::string> bytes);

  std::int64_t size() const { return size_; }

  // Hands the bytes [offset, offset + length), clamped to the content, to
  // `sink` in order, in pieces of at most 1 MiB. Returns false when the sink
  // did. Throws std::runtime_error when a file cannot be read whole.
  bool read(std::int64_t offset, std::int64_t length,
            const std::function<bool(std::string_view)>& sink) const;
  // The same bytes in one string: for small contents and tests.
  std::string bytes(std::int64_t offset, std::int64_t length) const;
  // The range [offset, offset + length), clamped, over the same pieces.
  StoredContent slice(std::int64_t offset, std::int64_t length) const;
  // The contents one after the other.
  static StoredContent concat(const std::vector<StoredContent>& parts);
  // The CRC-64/NVME checksum of the whole content.
  std::uint64_t checksum() const;

 private:
  std::vector<Piece> pieces_;
  std::int64_t size_ = 0;
};

}  // namespace varnel::service
