/*
 * Each test gets a fresh directory and a ReplicaStore on a database there. The fixture seeds
 * nodes, sets metadata and runs raw SQL through ReplicaStoreTestAccess. It can arm SQLite progress
 * handlers that fail steps, which TearDown switches off. The free functions catch an expected
 * exception and report any other as a failure.
 */
#pragma once

// Shared pieces of the replica tests: a private temporary folder per test, a
// store on a real database file in it, and short node builders.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "Shared/Replica/ReplicaStore.h"
#include "tests/Shared/Replica/ReplicaStoreTestAccess.h"

namespace varnel::testing_support {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "replica-test-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX inside the buffer, so the string's own writable storage is
    // passed and then kept as the path.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code form keeps cleanup failures from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline StorageNode makeNode(std::string id, std::string name,
                            std::optional<std::string> parent = std::nullopt,
                            StorageNodeKind kind = StorageNodeKind::file, std::int64_t version = 1,
                            std::string drive = "drv_a") {
  StorageNode n;
  n.id = std::move(id);
  n.driveId = std::move(drive);
  n.parentId = std::move(parent);
  n.kind = kind;
  n.name = std::move(name);
  n.metadataVersion = version;
  // Only files get a content version, "ver_" plus the id, and a size of 10; folders keep the
  // defaults.
  if (kind == StorageNodeKind::file) {
    n.contentVersionId = "ver_" + n.id;
    n.sizeBytes = 10;
  }
  n.createdAt = Date::fromSecondsSince1970(1000);
  n.updatedAt = Date::fromSecondsSince1970(2000);
  return n;
}

inline StorageNode makeFolder(std::string id, std::string name,
                              std::optional<std::string> parent = std::nullopt) {
  return makeNode(std::move(id), std::move(name), std::move(parent), StorageNodeKind::folder);
}

class ReplicaFixture : public ::testing::Test {
 protected:
  void SetUp() override { store_ = std::make_unique<ReplicaStore>(dbPath()); }
  void TearDown() override {
    // store_ is checked because a test may reset it; clearing the handlers means an armed failure
    // never outlives its test.
    if (store_) stopFailingSteps();
  }

  std::filesystem::path dbPath() const { return dir_.path() / "replica.sqlite"; }
  ReplicaStore& store() { return *store_; }
  // Raw SQL on the store's connection.
  ReplicaStoreTestAccess sql() { return ReplicaStoreTestAccess(*store_); }

  std::int64_t count(const std::string& sql, const ReplicaStore::Bindings& b = {}) {
    return ReplicaStoreTestAccess(*store_).queryInt(sql, b);
  }

  // Writes a node as confirmed and live, as a change page would.
  void seed(const StorageNode& n) {
    // The confirmed and working node tables both get the row, in one transaction.
    store_->connection().transaction([&] {
      store_->nodes().upsertNode(n, ReplicaNamespace::NodeTable::confirmedNode,
                                 ReplicaNamespace::UpsertCondition::always);
      store_->nodes().upsertNode(n, ReplicaNamespace::NodeTable::node,
                                 ReplicaNamespace::UpsertCondition::always);
    });
  }

  void setMeta(const std::string& key, const std::string& value) {
    store_->connection().setMetadataValue(key, value);
  }

  // Every statement step on the store's connections fails with
  // SQLITE_INTERRUPT once `afterCalls` progress callbacks have passed.
  void failStepsAfter(int afterCalls) {
    progressBudget_ = afterCalls;
    sql().withEachDatabase([&](sqlite3* db) {
      // The handler runs every virtual-machine step and decrements the one counter both databases
      // share; with afterCalls = 3 the fourth call reaches -1 and returns 1, interrupting the
      // statement.
      sqlite3_progress_handler(
          db, 1, [](void* budget) -> int { return --*static_cast<int*>(budget) < 0 ? 1 : 0; },
          &progressBudget_);
    });
  }
  void stopFailingSteps() {
    sql().withEachDatabase([](sqlite3* db) { sqlite3_progress_handler(db, 0, nullptr, nullptr); });
  }

  // Declared before store_, so the directory is destroyed after the store.
  TempDir dir_;
  std::unique_ptr<ReplicaStore> store_;
  int progressBudget_ = 0;
};

// Returns the caught E for further checks; any other std::exception is recorded and rethrown, and
// a missing throw ends in runtime_error.
template <typename E, typename F>
E expectThrows(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e;
  } catch (const std::exception& e) {
    ADD_FAILURE() << "unexpected exception: " << e.what();
    throw;
  }
  ADD_FAILURE() << "nothing thrown";
  throw std::runtime_error("nothing thrown");
}

// Gives the PosixError's code; another exception gives -1 and none gives 0, each after recording a
// failure.
inline int posixCodeOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const PosixError& e) {
    return e.posixCode();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "not a POSIX error: " << e.what();
    return -1;
  }
  ADD_FAILURE() << "nothing thrown";
  return 0;
}

}  // namespace varnel::testing_support
