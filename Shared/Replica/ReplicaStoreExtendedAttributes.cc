// Extended attributes live only in the replica; they are never sent to the
// service and changing one queues nothing. The mount may still name a node
// by the identifier its create had before it committed as another (the
// commit moved the node's attributes): each call follows that under the
// lock, so an attribute set in that moment is not stored under a node that
// no longer exists.
#include <cerrno>

#include "Shared/Base/Error.h"
#include "Shared/Replica/ReplicaStore.h"

namespace varnel {

std::optional<std::string> ReplicaStore::extendedAttribute(std::string_view nodeId,
                                                           std::string_view name) {
  Hold hold(connection_);
  SQLiteStatement s = connection_.prepare(
      "SELECT value FROM extended_attribute WHERE node_id = ? AND name = ?",
      {Binding::text(resolvedNodeId(nodeId)), Binding::text(std::string(name))});
  if (!s.step()) return std::nullopt;
  return s.blob(0);
}

std::vector<std::string> ReplicaStore::extendedAttributeNames(std::string_view nodeId) {
  std::vector<std::string> names;
  Hold hold(connection_);
  connection_.forEachRow("SELECT name FROM extended_attribute WHERE node_id = ? ORDER BY name",
                         {Binding::text(resolvedNodeId(nodeId))},
                         [&](const SQLiteStatement& s) { names.push_back(s.text(0)); });
  return names;
}

void ReplicaStore::removeExtendedAttribute(std::string_view nodeId, std::string_view name) {
  Hold hold(connection_);
  const std::string id = resolvedNodeId(nodeId);
  connection_.transaction([&] {
    if (!extendedAttribute(id, name)) throw PosixError(ENODATA);
    connection_.execute("DELETE FROM extended_attribute WHERE node_id = ? AND name = ?",
                        {Binding::text(id), Binding::text(std::string(name))});
  });
}

void ReplicaStore::upsertExtendedAttribute(std::string_view nodeId, std::string_view name,
                                           std::string_view value) {
  Hold hold(connection_);
  connection_.execute(
      "INSERT INTO extended_attribute(node_id, name, value) VALUES(?, ?, ?)\n"
      "ON CONFLICT(node_id, name) DO UPDATE SET value = excluded.value",
      {Binding::text(resolvedNodeId(nodeId)), Binding::text(std::string(name)),
       Binding::blob(std::string(value))});
}

}  // namespace varnel
