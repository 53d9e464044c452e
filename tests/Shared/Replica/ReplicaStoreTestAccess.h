#pragma once

// Raw SQL on a store's own connection, for tests only: arranging rows no
// operation writes, reading what an operation stored, and failing the Nth
// statement of a change. Shipped code has no way to reach any of it.
#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Shared/Replica/AppReplicaStore.h"
#include "Shared/Replica/ReplicaStore.h"

namespace varnel {

class ReplicaStoreTestAccess {
 public:
  using Bindings = ReplicaConnection::Bindings;
  using UploadRow = ReplicaStaging::UploadRow;

  explicit ReplicaStoreTestAccess(ReplicaStore& store)
      : connection_(store.connection()), store_(&store) {}
  // The host's store: its connection only.
  explicit ReplicaStoreTestAccess(AppReplicaStore& store) : connection_(store.connection()) {}

  static const char* nodeColumns() { return ReplicaConnection::kNodeColumns; }

  void execute(std::string_view sql, const Bindings& bindings = {}) {
    connection_.execute(sql, bindings);
  }
  std::int64_t queryInt(std::string_view sql, const Bindings& bindings = {}) {
    return connection_.queryInt(sql, bindings);
  }
  void forEachRow(std::string_view sql, const Bindings& bindings,
                  const std::function<void(const SQLiteStatement&)>& row) {
    connection_.forEachRow(sql, bindings, row);
  }
  std::vector<StorageNode> nodes(std::string_view sql, const Bindings& bindings = {}) {
    return connection_.nodes(sql, bindings);
  }
  std::optional<UploadRow> stagedUpload(std::string_view query, const Bindings& bindings = {}) {
    return store().staging().stagedUpload(query, bindings);
  }
  bool hasColumn(std::string_view table, std::string_view column) {
    return connection_.hasColumn(table, column);
  }
  SQLiteError lastError() { return connection_.lastError(); }
  // Syncs of the write-ahead log the connection has run.
  std::uint64_t logSyncs() { return connection_.logSync_->syncCount(); }
  std::string resolvedNodeId(std::string_view nodeId) {
    ReplicaNamespace& nodes = store().nodes();
    ReplicaConnection::Hold hold(nodes.connection_);
    return nodes.resolvedNodeId(nodeId);
  }
  void recordCompletedNodeId(std::string oldId, std::string newId) {
    store().nodes().recordCompletedNodeId(std::move(oldId), std::move(newId));
  }

  // Calls `body` with the connection, under its lock.
  template <typename Body>
  auto withDatabase(Body&& body) {
    ReplicaConnection::Hold hold(connection_);
    return body(connection_.db_.get());
  }

  // Calls `body` with each of the connection's databases (the writer, then
  // the reader of the reads beside it), each under its own lock.
  template <typename Body>
  void withEachDatabase(Body&& body) {
    withDatabase(body);
    RecursiveMutexLock hold(connection_.readerLock_);
    body(connection_.reader_.get());
  }

  // The `n`th statement from now (1 = the next one) fails as on a full disk:
  // SQLite rolls back the open transaction and the statement throws
  // SQLiteError(SQLITE_FULL). 0 disarms.
  void failStatement(std::int64_t n) {
    ReplicaConnection::Hold hold(connection_);
    connection_.failingStatementCountdown_ = n;
  }
  // Whether the armed failure has not happened yet (the change ran out of
  // statements first); disarms it.
  bool disarmStatementFailure() {
    ReplicaConnection::Hold hold(connection_);
    const bool pending = connection_.failingStatementCountdown_ > 0;
    connection_.failingStatementCountdown_ = 0;
    return pending;
  }

 private:
  // Only for a test of the extension's store.
  ReplicaStore& store() {
    if (store_ == nullptr) throw std::logic_error("not the extension's store");
    return *store_;
  }

  ReplicaConnection& connection_;
  ReplicaStore* store_ = nullptr;
};

}  // namespace varnel
