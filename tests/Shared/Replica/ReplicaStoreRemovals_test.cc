// Removals and the changes queued around them: nothing the user has not
// removed stays alive in a removed folder, however it got there (after every
// path that commits a change, undoes one or applies the service's, each node
// is in a folder that is still there, and the service is asked to put it
// there too); and a refused change that is undone leaves the node as the
// changes queued after it will make it, removed when a removal waits.
#include <gtest/gtest.h>

#include "Shared/Records/ConflictedCopyName.h"
#include "tests/Shared/Replica/StagingTestSupport.h"

namespace varnel {
namespace {

using testing_support::makeFolder;
using testing_support::makeNode;

class ReplicaRemovals : public testing_support::StagingFixture {
 protected:
  // The node's operations of `kind`, due within the hour.
  std::vector<PendingOperation> queued(const std::string& nodeId, PendingOperationKind kind) {
    std::vector<PendingOperation> found;
    for (PendingOperation& op : store().queue().dueOperations("drv_a", Date::now().adding(3600))) {
      if (op.nodeId == nodeId && op.kind == kind) found.push_back(std::move(op));
    }
    return found;
  }
  PendingOperation only(const std::string& nodeId, PendingOperationKind kind) {
    std::vector<PendingOperation> found = queued(nodeId, kind);
    EXPECT_EQ(found.size(), 1u) << nodeId << " " << toText(kind);
    return found.empty() ? PendingOperation{} : found.front();
  }
  // `n` as the service answers a change of it: a newer version.
  static StorageNode served(StorageNode n, std::int64_t version) {
    n.metadataVersion = version;
    return n;
  }
  std::int64_t liveNodesInRemovedFolders() {
    return count(
        "SELECT COUNT(*) FROM node child JOIN node parent ON parent.id = child.parent_id\n"
        "WHERE child.deleted = 0 AND parent.deleted = 1");
  }
};

TEST_F(ReplicaRemovals, NoPathLeavesANodeAliveInARemovedFolder) {
  struct Row {
    const char* path;
    std::string nodeId;  // what must stay in sight
    std::function<void()> run;
    std::optional<std::string> parent;  // where it is kept
    std::function<std::string(const StorageNode& kept)> name;
  };
  auto named = [](std::string name) { return [name](const StorageNode&) { return name; }; };
  const Row rows[] = {
      {"a move queued before the folder's removal commits after it", "fil_1",
       [&] {
         seed(makeFolder("fld_1", "Dest"));
         StorageNode file = makeNode("fil_1", "doc.bin");
         seed(file);
         store().nodes().renameOrMove("fil_1", std::string("fld_1"), "doc.bin");
         const PendingOperation move = only("fil_1", PendingOperationKind::move);
         // The folder looked empty (its file was shown elsewhere meanwhile).
         store().nodes().removeNode("fld_1");
         file.parentId = "fld_1";
         store().queue().commitOperation(move, served(file, 2));
       },
       std::nullopt, named("doc.bin")},
      {"a move out of the folder undone after the folder's removal committed", "fil_2",
       [&] {
         StorageNode folder = makeFolder("fld_2", "Old");
         seed(folder);
         seed(makeNode("fil_2", "kept.bin", std::string("fld_2")));
         seed(makeFolder("fld_2b", "New"));
         store().nodes().renameOrMove("fil_2", std::string("fld_2b"), "kept.bin");
         store().nodes().removeNode("fld_2");
         StorageNode trashed = served(folder, 2);
         trashed.deleted = true;
         store().queue().commitOperation(only("fld_2", PendingOperationKind::trash), trashed);
         store().queue().reconcileConflict(only("fil_2", PendingOperationKind::move));
       },
       std::nullopt, named("kept.bin")},
      {"a folder's removal commits while a node is alive in it", "fil_3",
       [&] {
         seed(makeFolder("fld_3", "Outer"));
         StorageNode inner = makeFolder("fld_3i", "Inner", std::string("fld_3"));
         seed(inner);
         seed(makeNode("fil_3", "left.bin", std::string("fld_3i")));
         store().nodes().removeNode("fld_3i");
         StorageNode trashed = served(inner, 2);
         trashed.deleted = true;
         store().queue().commitOperation(only("fld_3i", PendingOperationKind::trash), trashed);
       },
       std::string("fld_3"), named("left.bin")},
      {"a change page removes a folder a node the user renamed meanwhile is alive in", "fil_4",
       [&] {
         StorageNode folder = makeFolder("fld_4", "Shared");
         seed(folder);
         seed(makeNode("fil_4", "mine.bin", std::string("fld_4")));
         store().nodes().renameOrMove("fil_4", std::string("fld_4"), "mine2.bin");
         StorageNode trashed = served(folder, 2);
         trashed.deleted = true;
         store().remote().applyRemoteBatch({trashed}, 10, "drv_a", "org_a");
       },
       std::nullopt, named("mine2.bin")},
      {"a change page brings a node into a folder removed here", "fil_5",
       [&] {
         seed(makeFolder("fld_5", "Gone"));
         StorageNode file = makeNode("fil_5", "late.bin");
         seed(file);
         store().nodes().removeNode("fld_5");
         file.parentId = "fld_5";
         store().remote().applyRemoteBatch({served(file, 2)}, 11, "drv_a", "org_a");
       },
       std::nullopt, named("late.bin")},
      {"the nearest folder still there already has the name", "fil_6",
       [&] {
         seed(makeFolder("fld_6", "Top"));
         seed(makeNode("fil_6x", "same.bin", std::string("fld_6")));
         seed(makeFolder("fld_6a", "A", std::string("fld_6")));
         StorageNode inner = makeFolder("fld_6b", "B", std::string("fld_6a"));
         seed(inner);
         seed(makeNode("fil_6", "same.bin", std::string("fld_6b")));
         store().nodes().removeNode("fld_6a");
         store().nodes().removeNode("fld_6b");
         StorageNode trashed = served(inner, 2);
         trashed.deleted = true;
         store().queue().commitOperation(only("fld_6b", PendingOperationKind::trash), trashed);
       },
       std::string("fld_6"),
       [](const StorageNode& kept) {
         return conflictedCopyName("same.bin", std::nullopt, kept.updatedAt, {"same.bin"});
       }},
      {"a snapshot brings a node into a folder removed here", "fil_7",
       [&] {
         seed(makeFolder("fld_7", "Later"));
         StorageNode file = makeNode("fil_7", "snap.bin");
         seed(file);
         store().nodes().removeNode("fld_7");
         // The Drive as the service holds it, the file moved there meanwhile.
         store().remote().beginBootstrap("drv_a", "org_a");
         sql().execute("INSERT INTO bootstrap_node SELECT * FROM confirmed_node");
         file.parentId = "fld_7";
         store().remote().stageBootstrapNodes({served(file, 2)}, "drv_a");
         store().remote().commitBootstrap("drv_a", "org_a", 12);
       },
       std::nullopt, named("snap.bin")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    row.run();
    EXPECT_EQ(liveNodesInRemovedFolders(), 0);
    const std::optional<StorageNode> kept = store().nodes().node(row.nodeId);
    if (!kept) {
      ADD_FAILURE() << "the node is gone";
      continue;
    }
    EXPECT_EQ(kept->parentId, row.parent);
    EXPECT_EQ(kept->name, row.name(*kept));
    // The service is asked to put it there too.
    const std::vector<PendingOperation> moves = queued(row.nodeId, PendingOperationKind::move);
    EXPECT_EQ(moves.size(), 1u);
    for (const PendingOperation& move : moves) {
      EXPECT_EQ(Json::parse(move.payload),
                (Json{{"name", kept->name},
                      {"parentId", kept->parentId ? Json(*kept->parentId) : Json(nullptr)}}));
    }
  }
}

// A folder another client removed takes into the trash what the user has
// not changed here, as the service keeps it: nothing is pulled out of it.
TEST_F(ReplicaRemovals, AFolderRemovedElsewhereKeepsWhatTheUserLeftAloneInIt) {
  StorageNode folder = makeFolder("fld_s", "Shared");
  seed(folder);
  seed(makeNode("fil_s", "theirs.bin", std::string("fld_s")));
  StorageNode trashed = served(folder, 2);
  trashed.deleted = true;
  store().remote().applyRemoteBatch({trashed}, 10, "drv_a", "org_a");

  const std::optional<StorageNode> left = store().nodes().anyNode("fil_s");
  ASSERT_TRUE(left);
  EXPECT_EQ(left->parentId, std::optional<std::string>("fld_s"));
  EXPECT_EQ(left->name, "theirs.bin");
  EXPECT_TRUE(queued("fil_s", PendingOperationKind::move).empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM pending_operation"), 0);
}

TEST_F(ReplicaRemovals, AnUndoneChangeKeepsWhatTheChangesQueuedAfterItSet) {
  seed(makeFolder("fld_b", "B"));
  struct Row {
    const char* queuedAfter;
    std::string nodeId;
    std::function<void()> queue;  // after a rename to "renamed.txt"
    bool removed;
    std::optional<std::string> parent;
    std::string name;
  } rows[] = {
      {"a removal", "fil_1", [&] { store().nodes().removeNode("fil_1"); }, true, std::nullopt,
       "one.txt"},
      {"a move", "fil_2",
       [&] { store().nodes().renameOrMove("fil_2", std::string("fld_b"), "renamed.txt"); }, false,
       std::string("fld_b"), "renamed.txt"},
      {"nothing", "fil_3", [] {}, false, std::nullopt, "three.txt"},
  };
  const char* names[] = {"one.txt", "two.txt", "three.txt"};
  int i = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.queuedAfter);
    seed(makeNode(row.nodeId, names[i++]));
    store().nodes().renameOrMove(row.nodeId, std::nullopt, "renamed" + std::to_string(i) + ".txt");
    const PendingOperation rename = only(row.nodeId, PendingOperationKind::rename);
    row.queue();
    EXPECT_EQ(store().queue().reconcileConflict(rename),
              "restored the last confirmed namespace state");
    const std::optional<StorageNode> shown = store().nodes().anyNode(row.nodeId);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->deleted, row.removed);
    EXPECT_EQ(shown->parentId, row.parent);
    EXPECT_EQ(shown->name, row.name);
  }
}

}  // namespace
}  // namespace varnel
