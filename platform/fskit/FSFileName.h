#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace varnel {

// A file or extended-attribute name as the kernel gave it: raw bytes, not
// necessarily UTF-8 (the volume decides what it accepts). It owns its bytes,
// so it may outlive the request it came with.
class FSFileName {
 public:
  FSFileName() = default;
  explicit FSFileName(std::string bytes) : bytes_(std::move(bytes)) {}
  static FSFileName fromString(std::string_view text) { return FSFileName(std::string(text)); }

  const std::string& data() const { return bytes_; }
  // The bytes as text; callers that need valid UTF-8 check it themselves.
  std::string_view string() const { return bytes_; }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }

  bool operator==(const FSFileName&) const = default;

 private:
  std::string bytes_;
};

}  // namespace varnel
