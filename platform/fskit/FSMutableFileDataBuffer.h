#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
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
  explicit FSMutableFileDataBuffer(std::size_t length) : bytes_(length) {}

  std::size_t length() const { return bytes_.size(); }
  std::uint8_t* mutableBytes() { return bytes_.data(); }
  const std::uint8_t* bytes() const { return bytes_.data(); }

  // Copies `count` bytes to the start, never more than the buffer holds;
  // returns the number copied.
  std::size_t copyIn(const void* source, std::size_t count) {
    const std::size_t n = std::min(count, bytes_.size());
    if (n > 0) std::memcpy(bytes_.data(), source, n);
    return n;
  }

 private:
  std::vector<std::uint8_t> bytes_;
};

}  // namespace varnel
