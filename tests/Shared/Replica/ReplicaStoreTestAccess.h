#pragma once

// Raw SQL on a store's own connection, for tests only: arranging rows no
// operation writes, reading what an operation stored, and failing the Nth
// statement of a change. Shipped code has no way to reach any of it.
#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Shared/Replica/ReplicaStore.h"

namespace varnel {

class ReplicaStoreTestAccess {
 public:
  using Bindings = ReplicaStore::Bindings;
  using UploadRow = ReplicaStore::UploadRow;

  explicit ReplicaStoreTestAccess(ReplicaStore& store) : store_(store) {}

  static const char* nodeColumns() { return ReplicaStore::kNodeColumns; }

  void execute(std::string_view sql, const Bindings& bindings = {}) {
    store_.execute(sql, bindings);
  }
  std::int64_t queryInt(std::string_view sql, const Bindings& bindings = {}) {
    return store_.queryInt(sql, bindings);
  }
  void forEachRow(std::string_view sql, const Bindings& bindings,
                  const std::function<void(const SQLiteStatement&)>& row) {
    store_.forEachRow(sql, bindings, row);
  }
  std::vector<StorageNode> nodes(std::string_view sql, const Bindings& bindings = {}) {
    return store_.nodes(sql, bindings);
  }
  std::optional<UploadRow> stagedUpload(std::string_view query, const Bindings& bindings = {}) {
    return store_.stagedUpload(query, bindings);
  }
  bool hasColumn(std::string_view table, std::string_view column) {
    return store_.hasColumn(table, column);
  }
  SQLiteError lastError() { return store_.lastError(); }
  // Syncs of the write-ahead log the store has run.
  std::uint64_t logSyncs() { return store_.logSync_->syncCount(); }
  std::string resolvedNodeId(std::string_view nodeId) {
    ReplicaStore::Hold hold(store_);
    return store_.resolvedNodeId(nodeId);
  }
  void recordCompletedNodeId(std::string oldId, std::string newId) {
    ReplicaStore::Hold hold(store_);
    store_.recordCompletedNodeId(std::move(oldId), std::move(newId));
  }

  // Calls `body` with the connection, under the store's lock.
  template <typename Body>
  auto withDatabase(Body&& body) {
    ReplicaStore::Hold hold(store_);
    return body(store_.db_.get());
  }

  // The `n`th statement from now (1 = the next one) fails as on a full disk:
  // SQLite rolls back the open transaction and the statement throws
  // SQLiteError(SQLITE_FULL). 0 disarms.
  void failStatement(std::int64_t n) {
    ReplicaStore::Hold hold(store_);
    store_.failingStatementCountdown_ = n;
  }
  // Whether the armed failure has not happened yet (the change ran out of
  // statements first); disarms it.
  bool disarmStatementFailure() {
    ReplicaStore::Hold hold(store_);
    const bool pending = store_.failingStatementCountdown_ > 0;
    store_.failingStatementCountdown_ = 0;
    return pending;
  }

 private:
  ReplicaStore& store_;
};

}  // namespace varnel
