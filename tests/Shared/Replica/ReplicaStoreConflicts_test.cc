/*
 * Drives ReplicaQueue's conflict handling through each outcome it can report. Each test seeds
 * nodes, stages edits and queues operations with the staging fixture, then edits node,
 * confirmed_node or pending_operation rows directly through SQL to build the rejected operation's
 * situation. The queued operation is fetched with only() and passed to reconcileConflict or
 * dropChangeOfDeletedFile. The returned resolution sentence is checked together with the node
 * rows, the queue rows left behind, the staged files and the Unsent Changes folder. Reset
 * listeners registered in the table test check that each resolution reaches only its own Drive's
 * listener, once, with no lock held.
 */
#include <gtest/gtest.h>

#include "Shared/Records/ConflictedCopyName.h"
#include "Shared/Records/TypedIdentifier.h"
#include "Shared/Support/Text.h"
#include "tests/Shared/Replica/StagingTestSupport.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;
using testing_support::makeFolder;
using testing_support::makeNode;
using testing_support::readFile;
using testing_support::writeAt;
using B = ReplicaStore::Binding;

// Adds two helpers over the staging fixture: fetching the queued operation of one node, and
// staging a ten-byte edit of a node that is ready for upload.
class ReplicaConflicts : public testing_support::StagingFixture {
 protected:
  PendingOperation only(const std::string& nodeId) {
    // Asks for operations due within the next hour, so an operation whose next attempt has been
    // pushed a few minutes ahead is still found; the first match for the node is returned.
    for (auto& op : store().queue().dueOperations("drv_a", Date::now().adding(3600))) {
      if (op.nodeId == nodeId) return op;
    }
    // A missing operation is a non-fatal failure, and a default operation is returned so the test
    // keeps running and its later checks report what went wrong.
    ADD_FAILURE() << "no operation of " << nodeId;
    return {};
  }
  // Returns the staged file's path so callers can delete it to simulate lost bytes, or compare it
  // with an upload session's local path.
  std::string editWithBytes(const StorageNode& n) {
    const std::string path = stagedEdit(n);
    writeAt(path, 0, "0123456789");
    // The dirty range {0, 10} covers exactly the ten bytes written at offset 0, which is why the
    // conflict copy later reports a size of 10.
    store().staging().markDirty(n.id, {0, 10});
    store().staging().markUploadReady(n.id);
    return path;
  }
};

// One row per resolution: how the rejected operation came about, the
// sentence the reconciliation answers, and what the replica holds after.
TEST_F(ReplicaConflicts, EveryResolution) {
  // Pairs the sentence reconcileConflict must return with a setUp that builds the conflict and
  // returns the operation to reconcile, and a check that runs on that same operation afterward.
  struct Row {
    const char* resolution;
    std::function<PendingOperation()> setUp;
    std::function<void(const PendingOperation&)> check;
  };
  // Shared by the rows that stage a file, so a row's check can compare the upload session's local
  // path with the file its setUp staged.
  std::string path;
  const Row rows[] = {
      {"restored the last confirmed namespace state",
       [&] {
         seed(makeNode("fil_r", "old.txt"));
         // Queues a rename against a seeded node; reconciling it puts the confirmed name back and
         // leaves no operation for the node.
         store().nodes().renameOrMove("fil_r", std::nullopt, "new.txt");
         return only("fil_r");
       },
       [&](const PendingOperation& op) {
         EXPECT_EQ(store().nodes().node("fil_r")->name, "old.txt");
         EXPECT_TRUE(ops(op.nodeId).empty());
       }},
      {"discarded missing optimistic create",
       [&] {
         StorageNode n = store().nodes().createItem("drv_a", std::nullopt, "gone",
                                                    StorageNodeKind::folder, std::nullopt);
         PendingOperation op = only(n.id);
         // Removing the node row behind the queue leaves a create whose optimistic node no longer
         // exists.
         sql().execute("DELETE FROM node WHERE id = ?", {B::text(n.id)});
         return op;
       },
       [&](const PendingOperation& op) { EXPECT_TRUE(ops(op.nodeId).empty()); }},
      {"discarded a create whose staged content disappeared",
       [&] {
         path = newWholeFile("x").string();
         StorageNode n = store().nodes().createItem("drv_a", std::nullopt, "lost.txt",
                                                    StorageNodeKind::file, path);
         // The extended attribute lets the check confirm that discarding the create also removes
         // the attributes stored for the node.
         store().attributes().upsertExtendedAttribute(n.id, "tag", "v");
         store().staging().markUploadReady(n.id);
         // The whole-file copy is removed after the upload was marked ready, so the create has no
         // bytes left to send.
         fs::remove(path);
         return only(n.id);
       },
       [&](const PendingOperation& op) {
         EXPECT_TRUE(ops(op.nodeId).empty());
         EXPECT_FALSE(store().nodes().anyNode(op.nodeId));
         EXPECT_TRUE(store().attributes().extendedAttributeNames(op.nodeId).empty());
       }},
      {"renamed optimistic item and moved it to the Drive root for retry",
       [&] {
         seed(makeFolder("fol_p", "Parent"));
         // Sub is created under a seeded folder, and its retry is expected at the Drive root under
         // a conflict-copy name.
         StorageNode n = store().nodes().createItem("drv_a", std::string("fol_p"), "Sub",
                                                    StorageNodeKind::folder, std::nullopt);
         return only(n.id);
       },
       [&](const PendingOperation& op) {
         StorageNode n = *store().nodes().node(op.nodeId);
         EXPECT_EQ(n.parentId, std::nullopt);
         EXPECT_EQ(n.name,
                   conflictedCopyName("Sub", std::nullopt, op.createdAt, {"parent", "sub"}));
         auto rows = ops(op.nodeId);
         ASSERT_EQ(rows.size(), 1u);
         // Exactly one operation remains for the node, and its payload carries only the new name
         // and a null parent.
         EXPECT_EQ(Json::parse(rows[0].payload), (Json{{"name", n.name}, {"parentId", nullptr}}));
         EXPECT_NE(rows[0].key, op.idempotencyKey);
       }},
      {"kept the edit of a file deleted forever in Unsent Changes",
       [&] {
         StorageNode n = makeNode("fil_d", "deleted.txt");
         editWithBytes(n);
         // Deleting the confirmed row makes the edited file appear deleted forever, so the edit
         // has nothing left to replace.
         sql().execute("DELETE FROM confirmed_node WHERE id = ?", {B::text(n.id)});
         return only(n.id);
       },
       [&](const PendingOperation& op) {
         // The staged bytes survive under the file's own name in Unsent Changes, while the node
         // and its queued edit are gone.
         EXPECT_EQ(readFile(store().staging().unsentRoot() / "deleted.txt"), "0123456789");
         EXPECT_FALSE(store().nodes().anyNode(op.nodeId));
         EXPECT_TRUE(ops(op.nodeId).empty());
       }},
      {"removed the edit of a file deleted forever, whose staged bytes were gone",
       [&] {
         StorageNode n = makeNode("fil_e", "erased.txt");
         // Same situation as the previous row, but the staged edit file is removed first, so there
         // is nothing to keep in Unsent Changes.
         fs::remove(editWithBytes(n));
         sql().execute("DELETE FROM confirmed_node WHERE id = ?", {B::text(n.id)});
         return only(n.id);
       },
       [&](const PendingOperation& op) {
         EXPECT_FALSE(store().nodes().anyNode(op.nodeId));
         EXPECT_TRUE(ops(op.nodeId).empty());
       }},
      {"restored the confirmed file because no staged replacement was recoverable",
       [&] {
         StorageNode n = makeNode("fil_m", "missing.txt");
         // The confirmed row stays, so the node returns field for field to the file makeNode
         // describes.
         fs::remove(editWithBytes(n));
         return only(n.id);
       },
       [&](const PendingOperation& op) {
         EXPECT_EQ(store().nodes().node(op.nodeId), makeNode("fil_m", "missing.txt"));
         EXPECT_TRUE(ops(op.nodeId).empty());
       }},
      {"rebased the pending edit onto unchanged content",
       [&] {
         StorageNode n = makeNode("fil_b", "rebased.txt");
         path = editWithBytes(n);
         store().staging().recordUploadSession(only(n.id).id, "ups_1", 5);
         // Only the confirmed metadata version moves, to 4, and the content version stays the
         // same; this is the case where the edit is rebased.
         sql().execute("UPDATE confirmed_node SET metadata_version = 4 WHERE id = ?",
                       {B::text(n.id)});
         return only(n.id);
       },
       [&](const PendingOperation& op) {
         PendingOperation after = only(op.nodeId);
         EXPECT_EQ(after.id, op.id);
         // The same operation stays queued with its base moved to version 4 and a new idempotency
         // key.
         EXPECT_EQ(after.baseMetadataVersion, 4);
         EXPECT_NE(after.idempotencyKey, op.idempotencyKey);
         // The upload session keeps the staged path, but the session id recorded in setUp is no
         // longer set, so the upload starts over.
         EXPECT_EQ(store().staging().uploadSession(op.id),
                   (ReplicaStaging::UploadSession{path, std::nullopt, std::nullopt}));
       }},
      {"preserved the staged replacement as a sibling conflict copy",
       [&] {
         StorageNode n = makeNode("fil_c", "copied.txt");
         path = editWithBytes(n);
         // A new content version together with a new metadata version means the service's content
         // changed under the edit.
         sql().execute(
             "UPDATE confirmed_node SET content_version_id = 'ver_new', metadata_version = 2 "
             "WHERE id = ?",
             {B::text(n.id)});
         return only(n.id);
       },
       [&](const PendingOperation& op) {
         StorageNode edited = *store().nodes().node(op.nodeId);
         // The edited node now shows the service's content version, ver_new.
         EXPECT_EQ(edited.contentVersionId, "ver_new");
         auto rows = ops();
         // The reconciled operation keeps its id but now creates the copy, so the operation is
         // searched for among all queue rows, not by node.
         auto it = std::find_if(rows.begin(), rows.end(), [&](auto& r) { return r.id == op.id; });
         ASSERT_NE(it, rows.end());
         EXPECT_EQ(it->kind, "createFile");
         // The copy gets a generated id: the prefix "nod_" and 30 characters in all.
         EXPECT_TRUE(it->nodeId.rfind("nod_", 0) == 0 && it->nodeId.size() == 30) << it->nodeId;
         StorageNode copy = *store().nodes().node(it->nodeId);
         EXPECT_EQ(copy.name, conflictedCopyName("copied.txt", std::nullopt, op.createdAt, {}));
         // Ten bytes, as written by editWithBytes.
         EXPECT_EQ(copy.sizeBytes, 10);
         Json payload = Json::parse(it->payload);
         EXPECT_EQ(payload["id"], copy.id);
         EXPECT_EQ(payload["name"], copy.name);
         EXPECT_FALSE(payload.contains("contentVersionId"));
         // The payload's createdAt is the copy's creation time minus the constant 978307200
         // seconds, compared to within a millisecond.
         EXPECT_NEAR(payload["createdAt"].get<double>(),
                     copy.createdAt.secondsSince1970() - 978307200.0, 1e-3);
         // The upload session still points at the staged file, which now feeds the copy's create.
         EXPECT_EQ(store().staging().uploadSession(op.id)->localPath, path);
       }},
  };
  // Each resolution changes the node under whatever the mount showed of it:
  // its Drive's listeners hear of it once it committed, with no lock held.
  std::vector<std::string> heard;
  // Listeners are keyed by Drive id; every row works in drv_a, so the drv_other listener below
  // must never fire.
  store().queue().addNodeResetListener("drv_a", [&](const std::string& nodeId) {
    EXPECT_FALSE(store().connection().heldByThisThread());
    heard.push_back(nodeId);
  });
  store().queue().addNodeResetListener("drv_other", [&](const std::string& nodeId) {
    ADD_FAILURE() << "another Drive's listener heard of " << nodeId;
  });
  // Rows run in order against the same fixture, so each row uses node ids no other row uses.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.resolution);
    PendingOperation op = row.setUp();
    // Cleared after setUp, so only notifications sent by reconcileConflict are counted. Exactly
    // one is expected, for the operation's original node, even when a copy gets a new id.
    heard.clear();
    EXPECT_EQ(store().queue().reconcileConflict(op), row.resolution);
    row.check(op);
    EXPECT_EQ(heard, std::vector<std::string>{op.nodeId});
  }
}

TEST_F(ReplicaConflicts, AnEditWhoseBaseIsCurrentBecomesACopyNotARebase) {
  // The confirmed file is left exactly as makeNode made it, so the edit's base is current. Unlike
  // the rebase row, where only the metadata version moved, this still becomes a copy.
  StorageNode n = makeNode("fil_c", "same.txt");
  editWithBytes(n);
  EXPECT_EQ(store().queue().reconcileConflict(only(n.id)),
            "preserved the staged replacement as a sibling conflict copy");
}

TEST_F(ReplicaConflicts, ARetriedCreateNeverKeepsItsCurrentName) {
  StorageNode n = store().nodes().createItem("drv_a", std::nullopt, "Notes",
                                             StorageNodeKind::folder, std::nullopt);
  PendingOperation op = only(n.id);
  const std::string first = conflictedCopyName("Notes", std::nullopt, op.createdAt, {});
  // Renames the node to exactly the name a first retry would choose. Reconciling must then derive
  // a further name from that one, with its lowercased form passed as taken.
  sql().execute("UPDATE node SET name = ? WHERE id = ?", {B::text(first), B::text(n.id)});
  store().queue().reconcileConflict(op);
  const std::string now = store().nodes().node(n.id)->name;
  EXPECT_NE(now, first);
  EXPECT_EQ(now, conflictedCopyName(first, std::nullopt, op.createdAt, {text::lowercased(first)}));
}

// A change sent again after a refusal is its next attempt, due after that
// attempt's delay; at the limit a create is sent no more under a new name.
TEST_F(ReplicaConflicts, ARefusedChangeKeepsCountingAndEndsAtTheLimit) {
  // Seconds from now until the node's next attempt, rounded so that time passing during the test
  // does not change the integer.
  auto dueIn = [&](const std::string& nodeId) {
    return sql().queryInt(
        "SELECT CAST(ROUND(next_attempt_at - ?) AS INTEGER) FROM pending_operation "
        "WHERE node_id = ?",
        {B::real(Date::now().secondsSince1970()), B::text(nodeId)});
  };
  auto attempts = [&](const std::string& nodeId) {
    return sql().queryInt("SELECT attempt_count FROM pending_operation WHERE node_id = ?",
                          {B::text(nodeId)});
  };
  StorageNode folder = store().nodes().createItem("drv_a", std::nullopt, "Box",
                                                  StorageNodeKind::folder, std::nullopt);
  PendingOperation op = only(folder.id);
  // Pretends three refusals already happened: reconciling records the fourth attempt and schedules
  // the next one 16 seconds out.
  op.attemptCount = 3;
  EXPECT_EQ(store().queue().reconcileConflict(op),
            "renamed optimistic item and moved it to the Drive root for retry");
  EXPECT_EQ(attempts(folder.id), 4);
  EXPECT_EQ(dueIn(folder.id), 16);

  op = only(folder.id);
  const std::string lastName = store().nodes().node(folder.id)->name;
  // One below the limit: this refusal reaches kAttemptsBeforeGivingUp. The folder create then
  // stays queued under its last name with a 300-second delay, instead of being renamed again.
  op.attemptCount = ReplicaQueue::kAttemptsBeforeGivingUp - 1;
  EXPECT_EQ(store().queue().reconcileConflict(op),
            "kept a create the service kept refusing waiting at the longest delay");
  EXPECT_EQ(store().nodes().node(folder.id)->name, lastName);
  EXPECT_EQ(attempts(folder.id), ReplicaQueue::kAttemptsBeforeGivingUp);
  EXPECT_EQ(dueIn(folder.id), 300);

  const std::string path = newWholeFile("refused bytes").string();
  // A file create at the limit ends differently: the node and its operation are removed, and the
  // staged bytes are kept in Unsent Changes under the file's name.
  StorageNode file =
      store().nodes().createItem("drv_a", std::nullopt, "refused.txt", StorageNodeKind::file, path);
  store().staging().markUploadReady(file.id);
  op = only(file.id);
  op.attemptCount = ReplicaQueue::kAttemptsBeforeGivingUp - 1;
  EXPECT_EQ(store().queue().reconcileConflict(op),
            "kept a create the service kept refusing in Unsent Changes");
  EXPECT_FALSE(store().nodes().anyNode(file.id));
  EXPECT_TRUE(ops(file.id).empty());
  EXPECT_EQ(readFile(store().staging().unsentRoot() / "refused.txt"), "refused bytes");
}

// An edit whose file was deleted since is dropped with its staged bytes; the
// deletion stays queued. While the file lives, nothing changes.
TEST_F(ReplicaConflicts, AnEditOfADeletedFileIsDroppedForTheDeletion) {
  StorageNode n = makeNode("fil_g", "G.txt");
  const std::string path = editWithBytes(n);
  const PendingOperation edit = only(n.id);
  // While the file lives, the call returns false and the single edit stays queued.
  EXPECT_FALSE(store().queue().dropChangeOfDeletedFile(edit));
  EXPECT_EQ(ops(n.id).size(), 1u);
  // Removing the node queues a trash operation. Dropping the edit then leaves the trash as the
  // only row and deletes the staged file, without moving it to Unsent Changes.
  store().nodes().removeNode(n.id);
  EXPECT_TRUE(store().queue().dropChangeOfDeletedFile(edit));
  auto rows = ops(n.id);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].kind, "trash");
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(unsentNames().empty());

  // A create deleted after its claim: without a session the service never
  // had the file, so the create, its deletion and the row all go; with one,
  // the create goes through and its deletion follows.
  for (const bool withSession : {false, true}) {
    SCOPED_TRACE(withSession);
    const std::string staged = newWholeFile("new").string();
    StorageNode created = store().nodes().createItem("drv_a", std::nullopt, withSession ? "S" : "N",
                                                     StorageNodeKind::file, staged);
    store().staging().markUploadReady(created.id);
    const PendingOperation create = only(created.id);
    // Marks every queued operation as claimed, as if a sender had picked up the create.
    sql().execute("UPDATE pending_operation SET was_claimed = 1");
    if (withSession) store().staging().recordUploadSession(create.id, "ups_s", 5);
    store().nodes().removeNode(created.id);
    // Without a session, the call returns true and nothing is left: no rows, no node, no staged
    // file. With a session, it returns false and the create, the trash, the node and the staged
    // bytes all remain.
    EXPECT_EQ(store().queue().dropChangeOfDeletedFile(create), !withSession);
    EXPECT_EQ(ops(created.id).size(), withSession ? 2u : 0u);
    EXPECT_EQ(store().nodes().anyNode(created.id).has_value(), withSession);
    EXPECT_EQ(fs::exists(staged), withSession);
  }
}

}  // namespace
}  // namespace varnel
