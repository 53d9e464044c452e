#pragma once

#include <optional>
#include <string>
#include <utility>

#include "Shared/Records/ActivityKind.h"
#include "Shared/Records/StorageNode.h"

namespace varnel {

// One change that the service reported, as the activity feed shows it. The
// detail is the previous name of a remote rename and the previous parent
// identifier of a remote move (absent for the Drive's root level).
struct RemoteChange {
  ActivityKind kind = ActivityKind::remoteAdded;
  StorageNode node;
  std::optional<std::string> detail;

  bool operator==(const RemoteChange&) const = default;
};

// How a node from the service differs from its last confirmed row, or nothing
// when the difference is not worth an activity row. One kind per change: a
// rename that also moves is reported as a rename.
std::optional<std::pair<ActivityKind, std::optional<std::string>>> activityKind(
    const StorageNode& node, const std::optional<StorageNode>& previous);

}  // namespace varnel
