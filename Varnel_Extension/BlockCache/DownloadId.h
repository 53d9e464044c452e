#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace varnel {

// The identifier under which one download is admitted and retired by the
// DownloadScheduler. Identifiers never leave the process, so a process-wide
// counter gives the uniqueness a random UUID would, at the cost of a word.
// A default-constructed identifier is null and never names a download.
class DownloadId {
 public:
  DownloadId() = default;

  // A new identifier, distinct from every other made in this process.
  // Thread-safe.
  static DownloadId make();

  bool isNull() const { return value_ == 0; }
  std::uint64_t value() const { return value_; }
  std::string toString() const;

  friend bool operator==(DownloadId a, DownloadId b) { return a.value_ == b.value_; }
  friend bool operator<(DownloadId a, DownloadId b) { return a.value_ < b.value_; }

 private:
  explicit DownloadId(std::uint64_t value) : value_(value) {}
  std::uint64_t value_ = 0;
};

}  // namespace varnel

template <>
struct std::hash<varnel::DownloadId> {
  std::size_t operator()(varnel::DownloadId id) const noexcept {
    return std::hash<std::uint64_t>{}(id.value());
  }
};
