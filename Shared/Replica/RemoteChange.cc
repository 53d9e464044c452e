/*
 * Classifies how a node from the service differs from its previous confirmed row, yielding an
 * activity kind plus the previous name or parent as detail.
 */
#include "Shared/Replica/RemoteChange.h"

namespace varnel {

std::optional<std::pair<ActivityKind, std::optional<std::string>>> activityKind(
    const StorageNode& node, const std::optional<StorageNode>& previous) {
  using Result = std::pair<ActivityKind, std::optional<std::string>>;
  if (!previous) {
    if (node.deleted) return std::nullopt;
    return Result{ActivityKind::remoteAdded, std::nullopt};
  }
  if (node.deleted != previous->deleted) {
    return Result{node.deleted ? ActivityKind::remoteTrashed : ActivityKind::remoteRestored,
                  std::nullopt};
  }
  // A node trashed on both sides reports nothing, even if it was renamed or moved meanwhile.
  if (node.deleted) return std::nullopt;
  if (node.name != previous->name) return Result{ActivityKind::remoteRenamed, previous->name};
  if (node.parentId != previous->parentId) {
    return Result{ActivityKind::remoteMoved, previous->parentId};
  }
  // A file row without a content version becomes "added" once content arrives, never "updated".
  if (previous->kind == StorageNodeKind::file && !previous->contentVersionId) {
    if (node.contentVersionId) return Result{ActivityKind::remoteAdded, std::nullopt};
    return std::nullopt;
  }
  if (node.contentVersionId != previous->contentVersionId) {
    return Result{ActivityKind::remoteUpdated, std::nullopt};
  }
  return std::nullopt;
}

}  // namespace varnel
