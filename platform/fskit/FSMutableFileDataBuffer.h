#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace varnel {

// The bytes of a file's contents or of an extended attribute's value.
using FSData = std::vector<std::uint8_t>;

// The buffer a read fills. The layer makes one per read request, of the
// requested length, and keeps it alive (std::shared_ptr) until the read
// replies, so a volume may fill it from a task. Not thread-safe: the one read
// that holds it writes it.
class FSMutableFileDataBuffer {
 public:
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

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t length_;
};

}  // namespace varnel
