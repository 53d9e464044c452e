#pragma once

// Two connections on one replica file: the extension's (a plain
// ReplicaStore, filled through the extension's own operations) and the
// host's (AppReplicaStore), as the two programs open it.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <string>

#include "Shared/Replica/AppReplicaStore.h"
#include "Shared/Replica/ReplicaStore.h"
#include "tests/Shared/Replica/ReplicaStoreTestAccess.h"
#include "tests/Shared/Replica/ReplicaTestSupport.h"

namespace varnel::testing_support {

class AppReplicaFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ext_ = std::make_unique<ReplicaStore>(dir_.path() / "replica.sqlite");
    app_ = std::make_unique<AppReplicaStore>(dir_.path() / "replica.sqlite");
  }

  ReplicaStore& ext() { return *ext_; }
  AppReplicaStore& app() { return *app_; }
  // Raw SQL on the extension's connection, for states only other parts of
  // the extension reach (a claimed operation, a row gone missing).
  ReplicaStoreTestAccess raw() { return ReplicaStoreTestAccess(*ext_); }

  std::string operationOf(const std::string& nodeId) {
    std::string id;
    raw().forEachRow("SELECT id FROM pending_operation WHERE node_id = ?",
                     {ReplicaBinding::text(nodeId)},
                     [&](const SQLiteStatement& s) { id = s.text(0); });
    return id;
  }

  // Writes nodes as a change page from the service would.
  void remote(const std::vector<StorageNode>& nodes, std::string drive = "drv_a") {
    ext_->remote().applyRemoteBatch(nodes, ++cursor_, drive, "org_a");
  }

  TempDir dir_;
  std::unique_ptr<ReplicaStore> ext_;
  std::unique_ptr<AppReplicaStore> app_;
  std::int64_t cursor_ = 0;
};

}  // namespace varnel::testing_support
