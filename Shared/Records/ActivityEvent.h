#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "Shared/Base/Date.h"
#include "Shared/Records/ActivityKind.h"

namespace varnel {

// One row of the replica's activity table. Absent fields stay absent: an
// event without a detail is not equal to one with an empty detail.
struct ActivityEvent {
  std::string id;
  Date timestamp;
  ActivityKind kind = ActivityKind::uploaded;
  std::string driveId;
  std::optional<std::string> nodeId;
  std::string name;
  std::optional<std::string> detail;
  std::optional<std::int64_t> sizeBytes;
  std::optional<std::int64_t> count;

  bool operator==(const ActivityEvent&) const = default;
  std::size_t hashValue() const;
};

}  // namespace varnel

template <>
struct std::hash<varnel::ActivityEvent> {
  std::size_t operator()(const varnel::ActivityEvent& e) const noexcept { return e.hashValue(); }
};
