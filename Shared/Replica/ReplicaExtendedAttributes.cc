// The mount may still name a node by the identifier its create had before
// it committed as another (the commit moved the node's attributes): each
// call follows that under the lock, so an attribute set in that moment is
// not stored under a node that no longer exists.
#include "Shared/Replica/ReplicaExtendedAttributes.h"

#include <cerrno>

#include "Shared/Base/Error.h"

namespace varnel {

// Reads the value as a blob, so it need not be text. Returns nullopt when the node has no
// attribute of that name.
std::optional<std::string> ReplicaExtendedAttributes::extendedAttribute(std::string_view nodeId,
                                                                        std::string_view name) {
  Hold hold(connection_);
  SQLiteStatement s = connection_.prepare(
      "SELECT value FROM extended_attribute WHERE node_id = ? AND name = ?",
      {Binding::text(nodes_.currentNodeId(nodeId)), Binding::text(std::string(name))});
  if (!s.step()) return std::nullopt;
  return s.blob(0);
}

std::vector<std::string> ReplicaExtendedAttributes::extendedAttributeNames(
    std::string_view nodeId) {
  std::vector<std::string> names;
  Hold hold(connection_);
  // The names come back sorted by name. A node with no attributes gives an empty vector.
  connection_.forEachRow("SELECT name FROM extended_attribute WHERE node_id = ? ORDER BY name",
                         {Binding::text(nodes_.currentNodeId(nodeId))},
                         [&](const SQLiteStatement& s) { names.push_back(s.text(0)); });
  return names;
}

void ReplicaExtendedAttributes::removeExtendedAttribute(std::string_view nodeId,
                                                        std::string_view name) {
  Hold hold(connection_);
  // The identifier is resolved once, before the transaction, so the existence check and the delete
  // both name the same node.
  const std::string id = nodes_.currentNodeId(nodeId);
  connection_.transaction([&] {
    // Checking inside the transaction makes a missing name throw ENODATA and end the transaction
    // instead of deleting nothing and reporting success.
    if (!extendedAttribute(id, name)) throw PosixError(ENODATA);
    connection_.execute("DELETE FROM extended_attribute WHERE node_id = ? AND name = ?",
                        {Binding::text(id), Binding::text(std::string(name))});
  });
}

void ReplicaExtendedAttributes::upsertExtendedAttribute(std::string_view nodeId,
                                                        std::string_view name,
                                                        std::string_view value) {
  Hold hold(connection_);
  // The conflict on (node_id, name) turns a second set of the same name into an update of the
  // value alone, so each name appears at most once per node.
  connection_.execute(
      "INSERT INTO extended_attribute(node_id, name, value) VALUES(?, ?, ?)\n"
      "ON CONFLICT(node_id, name) DO UPDATE SET value = excluded.value",
      {Binding::text(nodes_.currentNodeId(nodeId)), Binding::text(std::string(name)),
       Binding::blob(std::string(value))});
}

void ReplicaExtendedAttributes::moveExtendedAttributes(const std::string& from,
                                                       const std::string& to) {
  // Takes no hold of its own. The copy writes every row of `from` under `to`, and INSERT OR
  // REPLACE overwrites any name `to` already had.
  connection_.execute(
      "INSERT OR REPLACE INTO extended_attribute(node_id, name, value)\n"
      "SELECT ?, name, value FROM extended_attribute WHERE node_id = ?",
      {Binding::text(to), Binding::text(from)});
  // The delete must come second: run first, it would leave the copy nothing to read.
  connection_.execute("DELETE FROM extended_attribute WHERE node_id = ?", {Binding::text(from)});
}

}  // namespace varnel
