// A Drive the account lost access to: its staged changes are kept in
// "Unsent Changes", its nodes disappear and it counts as revoked and
// read-only until a permission is written again.
#include "Shared/Base/Error.h"
#include "Shared/Replica/ReplicaMetadataKeys.h"
#include "Shared/Replica/ReplicaQueue.h"

namespace varnel {

void ReplicaQueue::markDriveRevoked(std::string_view driveId, std::string_view organizationId) {
  const Binding drive = Binding::text(std::string(driveId));
  std::vector<std::string> keptAside;
  connection_.transaction([&] {
    keptAside.clear();
    std::vector<std::pair<std::string, std::string>> staged;
    connection_.forEachRow(
        "SELECT p.id, p.node_id FROM pending_operation p\nJOIN upload u ON u.operation_id = p.id\n"
        "WHERE p.drive_id = ?\nORDER BY p.created_at, p.id",
        {drive}, [&](const SQLiteStatement& s) { staged.emplace_back(s.text(0), s.text(1)); });
    for (const auto& [operationId, nodeId] : staged) {
      try {
        staging_.moveToUnsentChanges(operationId, driveId, nodeId);
      } catch (...) {
        // The change stays queued with its staged file, so a later attempt
        // (or the user) can still recover it.
        logger_.error("unsent_keep_failed",
                      {LogField::priv("operation", operationId),
                       LogField::pub("error", describe(std::current_exception()))});
        continue;
      }
      connection_.execute("DELETE FROM pending_operation WHERE id = ?",
                          {Binding::text(operationId)});
      keptAside.push_back(nodeId);
    }
    connection_.execute("UPDATE node SET deleted = 1 WHERE drive_id = ?", {drive});
    connection_.execute("UPDATE confirmed_node SET deleted = 1 WHERE drive_id = ?", {drive});
    connection_.setMetadataValue(metadata_keys::revoked(driveId), "1");
    connection_.setMetadataValue(metadata_keys::permission(driveId), "view");
    connection_.setMetadataValue(metadata_keys::bootstrap(organizationId, driveId), "0");
  });
  // Their edits now live only in "Unsent Changes".
  announceReset(driveId, keptAside);
}

}  // namespace varnel
