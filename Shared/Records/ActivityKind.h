#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace varnel {

enum class ActivityKind {
  uploaded,
  updated,
  folderCreated,
  renamed,
  moved,
  trashed,
  restored,
  remoteAdded,
  remoteUpdated,
  remoteRenamed,
  remoteMoved,
  remoteTrashed,
  remoteRestored,
  remoteBatch,
  driveConnected,
  unsent,
  // The host found the Drive's daemon gone and mounted the Drive again.
  driveRestarted,
};

std::string toText(ActivityKind kind);
std::optional<ActivityKind> activityKindFromText(std::string_view text);

}  // namespace varnel
