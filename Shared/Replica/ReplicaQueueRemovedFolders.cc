// Nothing the user has not removed stays alive in a removed folder, where
// the mount cannot reach it. The user removes only folders that look empty,
// but a change queued before the removal and sent after it can still put
// something there: a move whose file a refused create or a reconciled edit
// had shown elsewhere meanwhile, a change rolled back into the folder, a
// change of the service.
#include <set>

#include "Shared/Records/ConflictedCopyName.h"
#include "Shared/Replica/ReplicaQueue.h"
#include "Shared/Support/Text.h"

namespace varnel {

void ReplicaQueue::keepOutOfRemovedFolders(const std::vector<std::string>& nodeIds, Date due,
                                           RemovalSeen seen) {
  std::set<std::string> removedFolders;
  for (const std::string& id : nodeIds) {
    const std::optional<StorageNode> n = nodes_.anyNode(id);
    if (!n) continue;
    if (n->deleted) {
      if (n->kind == StorageNodeKind::folder) removedFolders.insert(n->id);
    } else if (n->parentId) {
      const std::optional<StorageNode> parent = nodes_.anyNode(*n->parentId);
      if (parent && parent->deleted) removedFolders.insert(parent->id);
    }
  }
  for (const std::string& folder : removedFolders) {
    const std::optional<StorageNode> removed = nodes_.anyNode(folder);
    if (!removed) continue;
    // The nearest folder above that is still there, the Drive's root at
    // worst (a parent never seen counts as gone).
    std::optional<std::string> destination = removed->parentId;
    std::set<std::string> passed{folder};
    while (destination) {
      if (!passed.insert(*destination).second) {
        destination.reset();  // a cycle of parents
        break;
      }
      const std::optional<StorageNode> above = nodes_.anyNode(*destination);
      if (above && !above->deleted) break;
      destination = above ? above->parentId : std::nullopt;
    }

    // A folder another client removed takes its contents into the trash
    // with it, as the service keeps them; only what the user changed here
    // meanwhile, or what a removal of the user's own took along, is kept.
    const bool removedHere =
        seen == RemovalSeen::here ||
        connection_.queryInt(
            "SELECT EXISTS(SELECT 1 FROM pending_operation WHERE node_id = ? AND kind = 'trash')",
            {Binding::text(folder)}) != 0;
    const std::vector<StorageNode> stranded = connection_.nodes(
        connection_.selectNodes(" FROM node WHERE drive_id = ? AND parent_id = ? AND deleted = 0"),
        {Binding::text(removed->driveId), Binding::text(folder)});
    for (const StorageNode& child : stranded) {
      if (!removedHere && !nodes_.hasPendingOperation(child.id)) continue;
      // Every live name there, a create's that is still unanswered too.
      std::set<std::string> taken;
      connection_.forEachRow(
          "SELECT name FROM node WHERE drive_id = ? AND parent_id IS ? AND deleted = 0",
          {Binding::text(child.driveId), Binding::text(destination)},
          [&](const SQLiteStatement& s) { taken.insert(text::lowercased(s.text(0))); });
      StorageNode kept = child;
      kept.parentId = destination;
      kept.updatedAt = Date::now();
      if (taken.contains(text::lowercased(child.name))) {
        kept.name = conflictedCopyName(child.name, conflictCopyOwner(), kept.updatedAt, taken);
      }
      nodes_.writePlaceChange(child, kept, due);
      connection_.writeActivity(ActivityKind::moved, kept.driveId, kept.id, kept.name, std::nullopt,
                                std::nullopt, std::nullopt);
      logger_.notice("removed_folder_child_kept",
                     {LogField::priv("node", kept.id), LogField::priv("folder", folder)});
    }
  }
}

}  // namespace varnel
