#pragma once

// What the service reports about a Drive: change pages, snapshot bootstraps,
// the change cursor and the bootstrap flag. Remote data always updates
// `confirmed_node`; it updates `node` only for nodes without a pending
// operation, so a queued local change is never overwritten by the feed.
#include <cstdint>
#include <string_view>
#include <vector>

#include "Shared/Base/Logger.h"
#include "Shared/Records/StorageNode.h"
#include "Shared/Replica/RemoteChange.h"
#include "Shared/Replica/ReplicaConnection.h"
#include "Shared/Replica/ReplicaNamespace.h"

namespace varnel {

class ReplicaRemoteState {
 public:
  // `connection` and `nodes` outlive this.
  ReplicaRemoteState(ReplicaConnection& connection, ReplicaNamespace& nodes)
      : connection_(connection), nodes_(nodes) {}
  ReplicaRemoteState(const ReplicaRemoteState&) = delete;
  ReplicaRemoteState& operator=(const ReplicaRemoteState&) = delete;

  void applyRemoteBatch(const std::vector<StorageNode>& nodes, std::int64_t cursor,
                        std::string_view driveId, std::string_view organizationId);
  // Statements inside the caller's transaction; throws only as writeActivity.
  void recordActivity(const std::vector<RemoteChange>& changes, std::string_view driveId);
  void beginBootstrap(std::string_view driveId, std::string_view organizationId);
  void stageBootstrapNodes(const std::vector<StorageNode>& nodes, std::string_view driveId);
  void commitBootstrap(std::string_view driveId, std::string_view organizationId,
                       std::int64_t snapshotCursor);
  void resetExpiredCursor(std::string_view driveId, std::string_view organizationId);
  // 0 when absent, malformed or unreadable.
  std::int64_t changeCursor(std::string_view driveId, std::string_view organizationId) noexcept;
  // True only for a stored "1"; false when unreadable.
  bool isBootstrapped(std::string_view driveId, std::string_view organizationId) noexcept;

 private:
  using Binding = ReplicaConnection::Binding;
  using NodeTable = ReplicaNamespace::NodeTable;
  using UpsertCondition = ReplicaNamespace::UpsertCondition;

  // The rows of `count` entries, of which `first` holds the first ones (all
  // of them, when `count` is small enough for a row each).
  void recordActivity(const std::vector<RemoteChange>& first, std::size_t count,
                      std::string_view driveId);

  ReplicaConnection& connection_;
  ReplicaNamespace& nodes_;
  Logger logger_{"replica"};
};

}  // namespace varnel
