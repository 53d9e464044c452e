/*
 * Test helpers for staging files. Plain functions write, read and positionally write files on
 * disk. StagingFixture extends ReplicaFixture: it places sparse or whole files under the store's
 * staging root, one folder per drive, and seeds a node with its first staged write. It reads the
 * pending_operation and upload tables straight through SQL, and it lists the unsent folder so
 * tests can check what the store queued.
 */
#pragma once

// Pieces of the staged-write, queue and cleanup tests: real staging files in
// the store's staging folder and short reads of the queue's rows.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "Shared/Base/JsonFields.h"
#include "Shared/Records/TypedIdentifier.h"
#include "tests/Shared/Replica/ReplicaTestSupport.h"

namespace varnel::testing_support {

// Creates missing parent folders first, so a file can go into a staging folder that does not exist
// yet.
inline void writeFile(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  // trunc replaces any old content, and an empty string leaves a zero-length file that callers
  // then grow with resize_file.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Reads the whole file as raw bytes, so it can be compared byte for byte.
inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Writes bytes at an offset, as the volume's write path does.
inline void writeAt(const std::filesystem::path& path, std::int64_t offset,
                    const std::string& bytes) {
  // No O_CREAT: the file must already exist, and a failed open stops the test here.
  int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  // A short write counts as a failure, just as an error does.
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), offset), static_cast<ssize_t>(bytes.size()));
  ::fsync(fd);
  ::close(fd);
}

class StagingFixture : public ReplicaFixture {
 protected:
  // Dereferences stagingRoot(), so the store must have a staging root set; each drive gets its own
  // subfolder, with "drv_a" as the default.
  std::filesystem::path stagingFolder(const std::string& drive = "drv_a") {
    return *store().staging().stagingRoot() / drive;
  }

  // A sparse staging file of `size` bytes, as the volume makes one.
  std::filesystem::path newSparseFile(std::int64_t size, const std::string& drive = "drv_a") {
    // A UUID name keeps repeated calls in one test from colliding.
    std::filesystem::path path = stagingFolder(drive) / (makeUUIDString() + ".sparse");
    writeFile(path, "");
    // Growing an empty file this way allocates no data, which gives the sparse layout.
    std::filesystem::resize_file(path, static_cast<std::uintmax_t>(size));
    return path;
  }

  std::filesystem::path newWholeFile(const std::string& bytes, const std::string& drive = "drv_a") {
    std::filesystem::path path = stagingFolder(drive) / (makeUUIDString() + ".whole");
    writeFile(path, bytes);
    return path;
  }

  // A committed file and its first staged write; returns the staging path.
  std::string stagedEdit(const StorageNode& n) {
    // The node must be seeded before beginWrite. The staging file is sized to sizeBytes, or 0 when
    // that is unset, and the write is based on the node's current contentVersionId.
    seed(n);
    return store().staging().beginWrite(n.id, newSparseFile(n.sizeBytes.value_or(0)).string(),
                                        n.contentVersionId, n.sizeBytes.value_or(0));
  }

  // Fields follow the column order of the query in ops(); payload is read as a blob.
  struct Op {
    std::string id;
    std::string kind;
    std::string nodeId;
    std::string state;
    std::string payload;
    std::string key;
  };
  // An empty nodeId matches every row, because "? = ''" is then true; the same value is bound to
  // both placeholders.
  std::vector<Op> ops(const std::string& nodeId = {}) {
    std::vector<Op> rows;
    // Ordering by created_at and then id keeps the order fixed when two rows share a timestamp.
    sql().forEachRow(
        "SELECT id, kind, node_id, state, payload, idempotency_key FROM pending_operation "
        "WHERE ? = '' OR node_id = ? ORDER BY created_at, id",
        {ReplicaStore::Binding::text(nodeId), ReplicaStore::Binding::text(nodeId)},
        [&](const SQLiteStatement& s) {
          rows.push_back({s.text(0), s.text(1), s.text(2), s.text(3), s.blob(4), s.text(5)});
        });
    return rows;
  }

  // Returns an empty string when no upload row exists; if several rows match, the last one read
  // wins.
  std::string uploadState(const std::string& operationId) {
    std::string state;
    sql().forEachRow("SELECT state FROM upload WHERE operation_id = ?",
                     {ReplicaStore::Binding::text(operationId)},
                     [&](const SQLiteStatement& s) { state = s.text(0); });
    return state;
  }

  // Writes the state straight into the row with SQL, so a test can put an operation in any state.
  void setOperationState(const std::string& operationId, const std::string& state) {
    sql().execute("UPDATE pending_operation SET state = ? WHERE id = ?",
                  {ReplicaStore::Binding::text(state), ReplicaStore::Binding::text(operationId)});
  }

  std::vector<std::string> unsentNames() {
    std::vector<std::string> names;
    std::error_code ec;
    // The error_code overload makes a missing unsent folder give an empty list instead of
    // throwing.
    for (const auto& e : std::filesystem::directory_iterator(store().staging().unsentRoot(), ec)) {
      names.push_back(e.path().filename().string());
    }
    // Sorting lets tests compare names whatever order the directory listing has.
    std::sort(names.begin(), names.end());
    return names;
  }
};

}  // namespace varnel::testing_support
