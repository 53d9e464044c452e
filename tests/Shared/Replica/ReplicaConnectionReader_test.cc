// Reads beside the writer: a thread that does not hold the connection reads
// on its read-only connection, without waiting for another thread's change
// and seeing only what was committed; a thread that holds it reads its own
// writes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "Shared/Replica/ReplicaValues.h"
#include "tests/Shared/Replica/ReplicaTestSupport.h"

namespace varnel {
namespace {

using testing_support::makeNode;
using testing_support::ReplicaFixture;

// Long enough for any loaded machine; only a read that waits for the
// writer's hold reaches it.
constexpr auto kDeadline = std::chrono::seconds(60);

using Binding = ReplicaConnection::Binding;

// One read of each helper, returning what it saw of metadata "k" and of the
// node "n_new".
struct ReadCase {
  const char* name;
  std::function<std::string(ReplicaConnection&)> read;
};

std::vector<ReadCase> readCases() {
  return {
      {"metadataValue",
       [](ReplicaConnection& c) { return c.metadataValue("k").value_or("absent"); }},
      {"queryInt",
       [](ReplicaConnection& c) {
         return std::to_string(c.queryInt("SELECT COUNT(*) FROM node WHERE id = 'n_new'"));
       }},
      {"nodes",
       [](ReplicaConnection& c) {
         return std::to_string(
             c.nodes(c.selectNodes(" FROM node WHERE id = ?"), {Binding::text("n_new")}).size());
       }},
      {"forEachRow",
       [](ReplicaConnection& c) {
         std::string seen = "absent";
         c.forEachRow("SELECT value FROM metadata WHERE key = ?", {Binding::text("k")},
                      [&](const SQLiteStatement& row) { seen = row.text(0); });
         return seen;
       }},
  };
}

class ReplicaConnectionReader : public ReplicaFixture {
 protected:
  void SetUp() override {
    ReplicaFixture::SetUp();
    store().connection().setMetadataValue("k", "committed");
  }

  // What `read` returns when a change of another thread that wrote metadata
  // "k" and the node "n_new" is still open (or, with `write` false, while
  // that thread merely holds the connection). Fails when the read had to
  // wait for the change.
  std::string readBesideOpenChange(const std::function<std::string(ReplicaConnection&)>& read,
                                   bool write) {
    ReplicaConnection& connection = store().connection();
    std::promise<void> holding;
    std::promise<void> readDone;
    std::atomic<bool> gaveUp{false};
    std::thread writer([&] {
      auto keepOpen = [&] {
        holding.set_value();
        if (readDone.get_future().wait_for(kDeadline) != std::future_status::ready) {
          gaveUp = true;
        }
      };
      if (write) {
        connection.transaction([&] {
          connection.setMetadataValue("k", "uncommitted");
          store().nodes().upsertNode(makeNode("n_new", "new.txt"),
                                     ReplicaNamespace::NodeTable::node,
                                     ReplicaNamespace::UpsertCondition::always);
          keepOpen();
        });
      } else {
        ReplicaConnection::Hold hold(connection);
        keepOpen();
      }
    });
    holding.get_future().wait();
    std::string seen = read(connection);
    readDone.set_value();
    writer.join();
    EXPECT_FALSE(gaveUp) << "the read waited for the other thread's hold";
    return seen;
  }
};

TEST_F(ReplicaConnectionReader, AReadBesideAnotherThreadsOpenChangeSeesOnlyTheCommittedState) {
  for (const ReadCase& c : readCases()) {
    SCOPED_TRACE(c.name);
    const std::string seen = readBesideOpenChange(c.read, true);
    EXPECT_TRUE(seen == "committed" || seen == "0") << seen;
    // The change itself committed once let go.
    EXPECT_EQ(store().connection().metadataValue("k"), "uncommitted");
    EXPECT_EQ(count("SELECT COUNT(*) FROM node WHERE id = 'n_new'"), 1);
    store().connection().setMetadataValue("k", "committed");
    store().connection().execute("DELETE FROM node WHERE id = 'n_new'");
  }
}

TEST_F(ReplicaConnectionReader, AReadBesideAnotherThreadsHoldDoesNotWait) {
  for (const ReadCase& c : readCases()) {
    SCOPED_TRACE(c.name);
    const std::string seen = readBesideOpenChange(c.read, false);
    EXPECT_TRUE(seen == "committed" || seen == "0") << seen;
  }
}

TEST_F(ReplicaConnectionReader, ReadsTogetherAndAResolvedNodeBesideAnOpenChangeDoNotWait) {
  seed(makeNode("n_old", "old.txt"));
  const std::string seen = readBesideOpenChange(
      [&](ReplicaConnection& c) {
        std::string together;
        c.readTogether([&] {
          together = c.metadataValue("k").value_or("absent") + " " +
                     store().nodes().resolvedNode("n_old").value_or(StorageNode{}).name;
        });
        return together;
      },
      true);
  EXPECT_EQ(seen, "committed old.txt");
}

TEST_F(ReplicaConnectionReader, ReadsTogetherShareOneSnapshotUntilTheThreadCommits) {
  ReplicaConnection& connection = store().connection();
  std::vector<std::string> seen;
  connection.readTogether([&] {
    seen.push_back(connection.metadataValue("k").value_or("absent"));
    std::thread other([&] { connection.setMetadataValue("k", "other"); });
    other.join();
    // Another thread's commit stays out of the shared read...
    seen.push_back(connection.metadataValue("k").value_or("absent"));
    // ...the thread's own ends it.
    connection.setMetadataValue("own", "1");
    seen.push_back(connection.metadataValue("k").value_or("absent") +
                   connection.metadataValue("own").value_or("absent"));
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"committed", "committed", "other1"}));
}

TEST_F(ReplicaConnectionReader, AReadInsideTheThreadsOwnChangeSeesItsUncommittedWrites) {
  ReplicaConnection& connection = store().connection();
  for (const ReadCase& c : readCases()) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(connection.transaction([&] {
      connection.setMetadataValue("k", "uncommitted");
      store().nodes().upsertNode(makeNode("n_new", "new.txt"), ReplicaNamespace::NodeTable::node,
                                 ReplicaNamespace::UpsertCondition::always);
      const std::string seen = c.read(connection);
      EXPECT_TRUE(seen == "uncommitted" || seen == "1") << seen;
      throw std::runtime_error("roll back");
    }),
                 std::runtime_error);
    EXPECT_EQ(connection.metadataValue("k"), "committed");
  }
}

TEST_F(ReplicaConnectionReader, AReadInsideAHoldSeesAWriteMadeUnderIt) {
  ReplicaConnection& connection = store().connection();
  ReplicaConnection::Hold hold(connection);
  connection.setMetadataValue("k", "held");
  EXPECT_EQ(connection.metadataValue("k"), "held");
}

TEST_F(ReplicaConnectionReader, AReadAfterACommitSeesIt) {
  ReplicaConnection& connection = store().connection();
  constexpr int kCommits = 200;
  std::atomic<int> committed{0};
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 1; i <= kCommits; ++i) {
      connection.transaction([&] { connection.setMetadataValue("counter", std::to_string(i)); });
      // Read by the committing thread itself, then by the other.
      EXPECT_EQ(connection.metadataValue("counter"), std::to_string(i));
      committed = i;
    }
    done = true;
  });
  int checked = 0;
  while (!done) {
    const int before = committed;
    const auto value = connection.metadataValue("counter");
    const std::int64_t seen = value ? replica_values::parseInt64(*value).value_or(-1) : 0;
    EXPECT_GE(seen, before);
    ++checked;
  }
  writer.join();
  EXPECT_GT(checked, 0);
  EXPECT_EQ(connection.metadataValue("counter"), std::to_string(kCommits));
}

TEST_F(ReplicaConnectionReader, AWriteThroughAReadHelperGoesToTheWriter) {
  ReplicaConnection& connection = store().connection();
  EXPECT_EQ(connection.queryInt("INSERT INTO metadata(key, value) VALUES('w', '1') RETURNING 7"),
            7);
  EXPECT_EQ(connection.metadataValue("w"), "1");
}

}  // namespace
}  // namespace varnel
