#pragma once

// Extended attributes live only in the replica; they are never sent to the
// service and changing one queues nothing. The owner key is a node
// identifier (one a create had before it committed as another stands for
// the new one) or "root:" + Drive identifier.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Shared/Replica/ReplicaConnection.h"
#include "Shared/Replica/ReplicaNamespace.h"

namespace varnel {

class ReplicaExtendedAttributes {
 public:
  // `connection` and `nodes` outlive this.
  ReplicaExtendedAttributes(ReplicaConnection& connection, ReplicaNamespace& nodes)
      : connection_(connection), nodes_(nodes) {}
  ReplicaExtendedAttributes(const ReplicaExtendedAttributes&) = delete;
  ReplicaExtendedAttributes& operator=(const ReplicaExtendedAttributes&) = delete;

  std::optional<std::string> extendedAttribute(std::string_view nodeId, std::string_view name);
  std::vector<std::string> extendedAttributeNames(std::string_view nodeId);
  // Throws PosixError(ENODATA) (ENOATTR) when absent.
  void removeExtendedAttribute(std::string_view nodeId, std::string_view name);
  // The upsert the volume runs inside its own transaction.
  void upsertExtendedAttribute(std::string_view nodeId, std::string_view name,
                               std::string_view value);
  // Moves every extended attribute of `from` to `to`, replacing same names;
  // inside the caller's transaction.
  void moveExtendedAttributes(const std::string& from, const std::string& to);

 private:
  using Binding = ReplicaConnection::Binding;
  using Hold = ReplicaConnection::Hold;

  ReplicaConnection& connection_;
  ReplicaNamespace& nodes_;
};

}  // namespace varnel
