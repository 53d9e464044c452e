#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

namespace varnel {

// The bytes of a file's contents or of an extended attribute's value.
using FSData = std::vector<std::uint8_t>;

// The buffer a read fills. The layer makes one per read request, of the
// requested length, and keeps it alive (std::shared_ptr) until the read
// replies, so a volume may fill it from a task. Not thread-safe: the one read
// that holds it writes it.
//
// A volume whose bytes already sit in files may name ranges of those files
// instead of copying them in (referToFile): the layer then hands the kernel
// the file's pages (splice) where it can, and copies them where it cannot.
class FSMutableFileDataBuffer {
 public:
  // Bytes of an open file that stand at [position, position + length) of
  // the reply in place of the buffer's own.
  struct FileRange {
    std::size_t position = 0;
    int fd = -1;
    std::int64_t fileOffset = 0;
    std::size_t length = 0;
    // Keeps `fd` open, and its bytes as they are, until the reply is out.
    std::shared_ptr<const void> keepOpen;
  };

  // The bytes are not cleared: a read replies only the count it filled,
  // and clearing a megabyte per read request costs as much as filling it.
  explicit FSMutableFileDataBuffer(std::size_t length)
      : bytes_(new std::uint8_t[length]), length_(length) {}

  std::size_t length() const { return length_; }
  std::uint8_t* mutableBytes() { return bytes_.get(); }
  const std::uint8_t* bytes() const { return bytes_.get(); }

  // Copies `count` bytes to the start, never more than the buffer holds;
  // returns the number copied.
  std::size_t copyIn(const void* source, std::size_t count) {
    const std::size_t n = std::min(count, length_);
    if (n > 0) std::memcpy(bytes_.get(), source, n);
    return n;
  }

  // Names the bytes of a file that the reply carries at range.position.
  // Ranges come in order of position, none overlapping another or reaching
  // past length(), none empty; positions no range covers are the buffer's
  // own bytes. The file must not change while the range is held: the reply
  // reads it when it goes out. Throws std::invalid_argument for a range out
  // of order or out of bounds.
  void referToFile(FileRange range) {
    const std::size_t from =
        fileRanges_.empty() ? 0 : fileRanges_.back().position + fileRanges_.back().length;
    if (range.fd < 0 || range.fileOffset < 0 || range.length == 0 || range.position < from ||
        range.length > length_ || range.position > length_ - range.length) {
      throw std::invalid_argument("file range out of order or out of the buffer");
    }
    fileRanges_.push_back(std::move(range));
  }
  const std::vector<FileRange>& fileRanges() const { return fileRanges_; }
  // Lets go of the named files: the buffer's own bytes are the reply.
  void clearFileRanges() { fileRanges_.clear(); }

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t length_;
  std::vector<FileRange> fileRanges_;
};

}  // namespace varnel
