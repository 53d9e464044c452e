/*
 * Tests how the replica's namespace creates, renames, moves and removes nodes through
 * store().nodes(), checking what each call leaves in the node, pending_operation, upload and
 * activity tables. The fixture reads a node's queued operations straight from SQL in queue order
 * and counts activity rows. It can also mark every operation claimed, which shows how a create
 * that may already be sent changes later calls. Tests seed rows or edit tables with raw SQL to
 * reach states such as a parent cycle or an in-flight operation, then check the POSIX code a
 * refusal throws.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>

#include "Shared/Base/JsonFields.h"
#include "Shared/Records/StorageClientError.h"
#include "Shared/Records/TypedIdentifier.h"
#include "tests/Shared/Replica/ReplicaTestSupport.h"

namespace varnel::replica_store_namespace_test {
namespace {

using testing_support::makeFolder;
using testing_support::makeNode;
using testing_support::posixCodeOf;
using B = ReplicaStore::Binding;

class ReplicaNamespace : public testing_support::ReplicaFixture {
 protected:
  // One queued operation as stored. payload is the raw JSON text, and baseVersion is empty when
  // base_metadata_version is NULL, as it is for the creates these tests make.
  struct OpRow {
    std::string kind;
    std::string payload;
    double createdAt = 0;
    double nextAttemptAt = 0;
    std::optional<std::int64_t> baseVersion;
  };
  // Rows come ordered by created_at, then id, which is the queue's order, so ops[0] is always the
  // node's earliest operation and ops[1] the one queued after it.
  std::vector<OpRow> operations(const std::string& nodeId) {
    std::vector<OpRow> rows;
    sql().forEachRow(
        "SELECT kind, payload, created_at, next_attempt_at, base_metadata_version FROM "
        "pending_operation WHERE node_id = ? ORDER BY created_at, id",
        {B::text(nodeId)}, [&](const SQLiteStatement& s) {
          rows.push_back({s.text(0), s.blob(1), s.real(2), s.real(3), s.optionalInt64(4)});
        });
    return rows;
  }
  std::int64_t activities(const std::string& kind) {
    return count("SELECT COUNT(*) FROM activity WHERE kind = ?", {B::text(kind)});
  }
  // After this, no queued create counts as unsent. A rename then queues its own operation instead
  // of rewriting the create's payload, and a removal queues a trash instead of cancelling the
  // create.
  void claimAll() { sql().execute("UPDATE pending_operation SET was_claimed = 1"); }
};

TEST_F(ReplicaNamespace, CreatesQueueTheirOperations) {
  // Taken before the create, so the check on nextAttemptAt shows an ordinary create is due at
  // once, not delayed.
  const double before = Date::now().secondsSince1970();
  StorageNode folder = store().nodes().createItem("drv_a", std::nullopt, "Docs",
                                                  StorageNodeKind::folder, std::nullopt);
  EXPECT_TRUE(isWellFormedIdentifier(folder.id, "nod"));
  EXPECT_EQ(folder.sizeBytes, std::nullopt);
  EXPECT_EQ(folder.metadataVersion, 0);
  EXPECT_EQ(store().nodes().node(folder.id), folder);
  auto ops = operations(folder.id);
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].kind, "createFolder");
  // The parent is named by id, and null stands for the drive root.
  EXPECT_EQ(Json::parse(ops[0].payload), (Json{{"name", "Docs"}, {"parentId", nullptr}}));
  EXPECT_GE(ops[0].nextAttemptAt, before);
  EXPECT_EQ(activities("folder_created"), 1);

  StorageNode file = store().nodes().createItem("drv_a", folder.id, "a.txt", StorageNodeKind::file,
                                                "/staging/x.whole");
  // A new file starts at zero bytes, while the folder above has no size at all.
  EXPECT_EQ(file.sizeBytes, 0);
  ops = operations(file.id);
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].kind, "createFile");
  EXPECT_EQ(Json::parse(ops[0].payload), (Json{{"name", "a.txt"}, {"parentId", folder.id}}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM upload WHERE local_path = '/staging/x.whole' AND state = "
                  "'open'"),
            1);
  // Still one row in total: the folder's create logged an activity, and the file create added
  // none.
  EXPECT_EQ(count("SELECT COUNT(*) FROM activity"), 1);
  EXPECT_EQ(store().nodes().pendingCreateKind(file.id), PendingOperationKind::createFile);
  auto upload = store().nodes().pendingCreateUpload(file.id);
  ASSERT_TRUE(upload);
  EXPECT_EQ(upload->localPath, "/staging/x.whole");
  EXPECT_EQ(upload->uploadState, "open");
  EXPECT_FALSE(upload->quotaPaused);
}

TEST_F(ReplicaNamespace, NamesAreExactAndListingsIgnoreAsciiCase) {
  StorageNode lower =
      store().nodes().createItem("drv_a", std::nullopt, "a", StorageNodeKind::file, {});
  // The exact same name is refused with EEXIST, but "A" below differs from "a" by case and is
  // accepted.
  EXPECT_EQ(posixCodeOf([&] {
              store().nodes().createItem("drv_a", std::nullopt, "a", StorageNodeKind::file, {});
            }),
            EEXIST);
  StorageNode upper =
      store().nodes().createItem("drv_a", std::nullopt, "A", StorageNodeKind::file, {});
  store().nodes().createItem("drv_a", std::nullopt, "B", StorageNodeKind::folder, {});
  auto listed = store().nodes().children("drv_a", std::nullopt);
  ASSERT_EQ(listed.size(), 3u);
  // The listing ignores ASCII case, so "a" and "A" tie and fall back to id order, and "B" sorts
  // after both.
  EXPECT_EQ(listed[0].id, std::min(lower.id, upper.id));
  EXPECT_EQ(listed[1].id, std::max(lower.id, upper.id));
  EXPECT_EQ(listed[2].name, "B");
  EXPECT_TRUE(store().nodes().children("drv_other", std::nullopt).empty());

  // A parent that is a file, or a folder that belongs to another drive, is refused with ENOTDIR in
  // both cases.
  seed(makeNode("file", "f"));
  EXPECT_EQ(posixCodeOf([&] {
              store().nodes().createItem("drv_a", std::string("file"), "x", StorageNodeKind::file,
                                         {});
            }),
            ENOTDIR);
  seed(makeFolder("elsewhere", "e", std::nullopt));
  sql().execute("UPDATE node SET drive_id = 'drv_b' WHERE id = 'elsewhere'");
  EXPECT_EQ(posixCodeOf([&] {
              store().nodes().createItem("drv_a", std::string("elsewhere"), "x",
                                         StorageNodeKind::file, {});
            }),
            ENOTDIR);
}

// A lookup that misses reads the names another spelling of it could have.
// For an ASCII name those are the folder's names outside ASCII, read from an
// index of their own, so a create in a large folder does not read it whole.
TEST_F(ReplicaNamespace, OtherSpellingsOfANameAreReadFromTheNamesThatCouldBeThem) {
  const std::string composed = "caf\xc3\xa9";     // e with acute
  const std::string decomposed = "cafe\xcc\x81";  // e + combining acute
  seed(makeFolder("big", "Big"));
  for (const auto& [id, name] :
       std::vector<std::pair<std::string, std::string>>{{"n1", "cafe"},
                                                        {"n2", composed},
                                                        {"n3", decomposed},
                                                        {"n4", "plain.txt"},
                                                        {"n5", "Zo\xc3\xab"}}) {
    seed(makeNode(id, name, std::string("big")));
  }
  seed(makeNode("n6", "caf\xc3\xa9s", std::string("elsewhere")));
  using Candidates = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string name;
    Candidates expected;
  };
  // For an ASCII name, whether "cafe" or "other", the candidates are only the folder's non-ASCII
  // names: n5, n3 and n2, never n1 or n4. For the composed name, every other name in the folder is
  // a candidate. Results sort by name bytes, then id, so "Zo.." (0x5A) precedes "cafe" (0x63), and
  // decomposed 'e' (0x65) precedes composed 0xC3. n6 sits under another parent and never appears.
  for (const Case& c : std::vector<Case>{
           {"cafe", {{"n5", "Zo\xc3\xab"}, {"n3", decomposed}, {"n2", composed}}},
           {"other", {{"n5", "Zo\xc3\xab"}, {"n3", decomposed}, {"n2", composed}}},
           {composed,
            {{"n5", "Zo\xc3\xab"}, {"n1", "cafe"}, {"n3", decomposed}, {"n4", "plain.txt"}}},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(store().nodes().equivalentNameCandidates("drv_a", std::string("big"), c.name),
              c.expected);
  }

  // Builds the same query shape with kNonAsciiNameTerm. Column 3 of SQLite's EXPLAIN QUERY PLAN is
  // the detail text, which must name the node_non_ascii_name index.
  std::string plan;
  sql().forEachRow(std::string("EXPLAIN QUERY PLAN SELECT id, name FROM node WHERE drive_id = ? "
                               "AND parent_id = ? AND deleted = 0 AND name <> ? AND ") +
                       ReplicaConnection::kNonAsciiNameTerm + " ORDER BY name, id",
                   {B::text("drv_a"), B::text("big"), B::text("cafe")},
                   [&](const SQLiteStatement& row) { plan += row.text(3) + "\n"; });
  EXPECT_NE(plan.find("node_non_ascii_name"), std::string::npos) << plan;
}

// The service may send any bytes as a name. They are stored and read back
// unchanged, and a NUL does not cut a name short (which made "a\0b" collide
// with "a").
// The service's node for a local create can arrive through the change feed
// before the create commits: the folder lists one node of that name, the one
// a lookup finds, which is the local one while its create waits.
TEST_F(ReplicaNamespace, ANameHeldTwiceIsListedOnceAsTheLocalNode) {
  StorageNode local = store().nodes().createItem("drv_a", std::nullopt, "file.bin",
                                                 StorageNodeKind::file, std::nullopt);
  StorageNode remote = makeNode("fil_0remote", "file.bin");
  // The remote batch adds a second live node named "file.bin" at the drive root beside the local
  // one.
  store().remote().applyRemoteBatch({remote}, 3, "drv_a", "org_a");
  // Both rows exist; only the listing and preferredNode collapse them to one.
  ASSERT_EQ(store().nodes().liveNodesNamed("drv_a", std::nullopt, "file.bin").size(), 2u);
  auto listed = store().nodes().children("drv_a", std::nullopt);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, local.id);
  EXPECT_EQ(store()
                .nodes()
                .preferredNode(store().nodes().liveNodesNamed("drv_a", std::nullopt, "file.bin"))
                .id,
            local.id);
  // Once nothing waits, the lower identifier stands for the name.
  sql().execute("DELETE FROM pending_operation");
  listed = store().nodes().children("drv_a", std::nullopt);
  ASSERT_EQ(listed.size(), 1u);
  // With no operation waiting for either node, the smaller of the two identifiers is listed.
  EXPECT_EQ(listed[0].id, std::min(local.id, remote.id));
}

TEST_F(ReplicaNamespace, HostileNamesRoundTripUnchanged) {
  // The names include a slash, embedded and lone NULs, the dot entries, a path climb, a backslash
  // and non-ASCII text.
  const std::string names[] = {"a/b",       std::string("a\0b", 3), ".",    "..",
                               "../../etc", std::string("\0", 1),   "x\\y", "über"};
  // "a" exists first, so "a\0b" and the lone NUL must not collide with it. The final count of
  // names plus one checks this.
  store().nodes().createItem("drv_a", std::nullopt, "a", StorageNodeKind::file, {});
  for (const std::string& name : names) {
    SCOPED_TRACE(::testing::PrintToString(name));
    StorageNode created =
        store().nodes().createItem("drv_a", std::nullopt, name, StorageNodeKind::file, {});
    EXPECT_EQ(store().nodes().node(created.id)->name, name);
    EXPECT_EQ(Json::parse(operations(created.id)[0].payload)["name"].get<std::string>(), name);
    EXPECT_EQ(posixCodeOf([&] {
                store().nodes().createItem("drv_a", std::nullopt, name, StorageNodeKind::file, {});
              }),
              EEXIST);
    auto same = store().nodes().liveNodesNamed("drv_a", std::nullopt, name);
    ASSERT_EQ(same.size(), 1u);
    EXPECT_EQ(same[0].id, created.id);

    // The identifier embeds the name's length and bytes, so each pass gets a distinct remote node.
    // Its parent "remote" keeps it out of the root.
    StorageNode remote = makeNode("r" + std::to_string(name.size()) + name, name, "remote");
    store().remote().applyRemoteBatch({remote}, 1, "drv_a", "org");
    EXPECT_EQ(store().nodes().node(remote.id)->name, name);
    EXPECT_EQ(store().nodes().confirmedNode(remote.id)->name, name);
    store().attributes().upsertExtendedAttribute(created.id, name, name);
    EXPECT_EQ(store().attributes().extendedAttribute(created.id, name), name);
  }
  EXPECT_EQ(store().nodes().children("drv_a", std::nullopt).size(), std::size(names) + 1);
  // namePayload refuses bytes that are not valid UTF-8 with EILSEQ, and a lone 0xff byte never is.
  EXPECT_EQ(posixCodeOf([&] { varnel::ReplicaNamespace::namePayload("\xff", std::nullopt); }),
            EILSEQ);
}

TEST_F(ReplicaNamespace, ACreateBesideASafeSaveTemporaryWaits) {
  StorageNode r = makeNode("r", "R");
  seed(r);
  r.name = "R.sb-1234";
  // R now carries an ".sb-" name, so a new plain "R" beside it looks like the second step of a
  // safe save.
  store().nodes().upsertNode(r, varnel::ReplicaNamespace::NodeTable::node,
                             varnel::ReplicaNamespace::UpsertCondition::always);  // renamed locally
  const double now = Date::now().secondsSince1970();
  StorageNode created =
      store().nodes().createItem("drv_a", std::nullopt, "R", StorageNodeKind::file, {});
  auto ops = operations(created.id);
  ASSERT_EQ(ops.size(), 1u);
  // Such a create is held back by about five seconds: due no earlier than now+5 and before
  // createdAt+5.5.
  EXPECT_GE(ops[0].nextAttemptAt, now + 5);
  EXPECT_LT(ops[0].nextAttemptAt, ops[0].createdAt + 5.5);

  StorageNode plain =
      store().nodes().createItem("drv_a", std::nullopt, "S", StorageNodeKind::file, {});
  // Without a temporary beside it, a create is due at the moment it is made.
  EXPECT_EQ(operations(plain.id)[0].nextAttemptAt, operations(plain.id)[0].createdAt);
}

TEST_F(ReplicaNamespace, RenamesFoldIntoUnsentCreatesAndQueueOtherwise) {
  StorageNode file =
      store().nodes().createItem("drv_a", std::nullopt, "a", StorageNodeKind::file, "/s/a");
  // The create is still unclaimed, so the rename only rewrites its payload name. No rename
  // operation is queued and no activity is written.
  store().nodes().renameOrMove(file.id, std::nullopt, "b");
  auto ops = operations(file.id);
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].kind, "createFile");
  EXPECT_EQ(Json::parse(ops[0].payload)["name"], "b");
  EXPECT_EQ(activities("renamed"), 0);
  EXPECT_EQ(store().nodes().node(file.id)->name, "b");

  claimAll();
  // Now that the create is claimed, a rename queues its own operation on base version 0. Its
  // activity carries the new name "c" and the old name "b" in detail.
  store().nodes().renameOrMove(file.id, std::nullopt, "c");
  ops = operations(file.id);
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(ops[1].kind, "rename");
  EXPECT_EQ(ops[1].baseVersion, 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM activity WHERE kind = 'renamed' AND name = 'c' AND "
                  "detail = 'b'"),
            1);
}

TEST_F(ReplicaNamespace, AMoveWithARenameQueuesBothInOrder) {
  seed(makeFolder("dst", "Dst"));
  // Seeded at metadata version 7, which both queued operations take as their base.
  seed(makeNode("n", "old", std::nullopt, StorageNodeKind::file, 7));
  store().nodes().renameOrMove("n", std::string("dst"), "new");
  auto ops = operations("n");
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(ops[0].kind, "move");
  EXPECT_EQ(ops[1].kind, "rename");
  // A move with a rename queues two operations created 1e-6 seconds apart, so created_at order
  // keeps the move first. Both carry the same full payload.
  EXPECT_NEAR(ops[1].createdAt - ops[0].createdAt, 1e-6, 1e-7);
  EXPECT_EQ(ops[0].payload, ops[1].payload);
  EXPECT_EQ(Json::parse(ops[0].payload), (Json{{"name", "new"}, {"parentId", "dst"}}));
  EXPECT_EQ(ops[0].baseVersion, 7);
  // The combined change is logged once as renamed, not as moved.
  EXPECT_EQ(activities("renamed"), 1);
  EXPECT_EQ(activities("moved"), 0);

  // Back to the root under the same name is a plain move. It logs "moved", and its payload's
  // parentId is null.
  store().nodes().renameOrMove("n", std::nullopt, "new");
  EXPECT_EQ(activities("moved"), 1);
  EXPECT_EQ(Json::parse(operations("n")[2].payload)["parentId"], nullptr);
}

TEST_F(ReplicaNamespace, RenameRefusals) {
  seed(makeFolder("top", "Top"));
  seed(makeFolder("mid", "Mid", "top"));
  seed(makeFolder("low", "Low", "mid"));
  seed(makeNode("taken", "Taken", "top"));
  struct Case {
    const char* name;
    std::string node;
    std::optional<std::string> parent;
    std::string newName;
    int code;
  };
  // Each case must fail with its code, whether moving a folder into itself or below itself, onto a
  // taken name, from a missing node, or into a file.
  const Case cases[] = {
      {"into itself", "top", std::string("top"), "x", EINVAL},
      {"below itself", "top", std::string("low"), "x", EINVAL},
      {"name taken", "mid", std::string("top"), "Taken", EEXIST},
      {"missing node", "nope", std::nullopt, "x", ENOENT},
      {"into a file", "mid", std::string("taken"), "x", ENOTDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(posixCodeOf([&] { store().nodes().renameOrMove(c.node, c.parent, c.newName); }),
              c.code);
  }
  // None of the refusals queued an operation or moved "top".
  EXPECT_EQ(count("SELECT COUNT(*) FROM pending_operation"), 0);
  EXPECT_EQ(store().nodes().node("top")->parentId, std::nullopt);

  // A cycle of parents already in the replica is refused, not followed.
  sql().execute("UPDATE node SET parent_id = 'low' WHERE id = 'top'");
  // The parents now loop top→low→mid→top. ancestorIds detects the repeat and throws EINVAL instead
  // of walking forever.
  EXPECT_EQ(posixCodeOf([&] { store().nodes().ancestorIds("mid"); }), EINVAL);
  sql().execute("UPDATE node SET parent_id = NULL WHERE id = 'top'");
  // The ancestor set includes the node itself along with every folder above it.
  EXPECT_EQ(store().nodes().ancestorIds("low"), (std::set<std::string>{"low", "mid", "top"}));
}

TEST_F(ReplicaNamespace, ASafeSaveRenameWaitsAndHoldsBackTheNewCreate) {
  seed(makeNode("r", "R"));
  StorageNode fresh =
      store().nodes().createItem("drv_a", std::nullopt, "R.new", StorageNodeKind::file, {});
  // The replica may hold a second live R (a remote page brought it); its
  // pending create must not overtake the rename of the committed R.
  sql().execute("UPDATE node SET name = 'R' WHERE id = ?", {B::text(fresh.id)});
  const double now = Date::now().secondsSince1970();
  store().nodes().renameOrMove("r", std::nullopt, "R.sb-77");
  auto ops = operations("r");
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].kind, "rename");
  // "R.sb-77" extends "R" in the same folder, so the rename counts as a safe save. It is delayed
  // by five seconds and writes no activity.
  EXPECT_GE(ops[0].nextAttemptAt, now + 5);
  EXPECT_EQ(count("SELECT COUNT(*) FROM activity"), 0);
  // The other live R's create is pushed to no earlier than the rename, so it cannot overtake it.
  EXPECT_GE(operations(fresh.id)[0].nextAttemptAt, ops[0].nextAttemptAt);

  // Not a safe save: another folder, or a name that does not extend the old.
  seed(makeFolder("f", "F"));
  seed(makeNode("s", "S"));
  store().nodes().renameOrMove("s", std::string("f"), "S.sb-1");
  store().nodes().renameOrMove("s", std::string("f"), "T.sb-1");
  // Neither move qualifies: the first goes to another folder, and "T.sb-1" does not extend "S".
  // Each operation is due within a second of its creation.
  for (const auto& op : operations("s")) EXPECT_LT(op.nextAttemptAt, op.createdAt + 1);
}

TEST_F(ReplicaNamespace, RemovingCancelsUnsentCreatesAndTrashesTheRest) {
  const auto staging = dir_.path() / "staging.whole";
  // A real staging file, so the test can see the removal delete it.
  std::ofstream(staging) << "bytes";
  StorageNode fresh = store().nodes().createItem("drv_a", std::nullopt, "new",
                                                 StorageNodeKind::file, staging.string());
  store().attributes().upsertExtendedAttribute(fresh.id, "user.tag", "x");
  // The create was never claimed, so it is cancelled outright: the node row, operation, upload,
  // attributes and staging file all go.
  store().nodes().removeNode(fresh.id);
  EXPECT_FALSE(store().nodes().anyNode(fresh.id));
  EXPECT_EQ(count("SELECT COUNT(*) FROM pending_operation"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM upload"), 0);
  EXPECT_TRUE(store().attributes().extendedAttributeNames(fresh.id).empty());
  EXPECT_FALSE(std::filesystem::exists(staging));

  StorageNode committed = makeNode("c", "kept.txt", std::nullopt, StorageNodeKind::file, 4);
  committed.sizeBytes = 1234;
  seed(committed);
  // A committed node is only marked deleted locally. node() misses it, anyNode still finds it, and
  // the confirmed row keeps deleted false until the service agrees.
  store().nodes().removeNode("c");
  EXPECT_FALSE(store().nodes().node("c"));
  EXPECT_TRUE(store().nodes().anyNode("c")->deleted);
  EXPECT_FALSE(store().nodes().confirmedNode("c")->deleted);
  auto ops = operations("c");
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].kind, "trash");
  // The trash sends an empty JSON object, is based on the seeded version 4, and logs the node's
  // 1234 bytes.
  EXPECT_EQ(ops[0].payload, "{}");
  EXPECT_EQ(ops[0].baseVersion, 4);
  EXPECT_EQ(count("SELECT COUNT(*) FROM activity WHERE kind = 'trashed' AND size_bytes = 1234"), 1);
  // A second removal finds no live node and fails with ENOENT.
  EXPECT_EQ(posixCodeOf([&] { store().nodes().removeNode("c"); }), ENOENT);

  seed(makeNode("t", "doc.sb-99"));
  // Removing a safe-save temporary writes no activity, so the count stays at one.
  store().nodes().removeNode("t");
  EXPECT_EQ(count("SELECT COUNT(*) FROM activity"), 1);

  // A claimed create is no longer cancelled: the removal queues a trash.
  StorageNode sent =
      store().nodes().createItem("drv_a", std::nullopt, "sent", StorageNodeKind::folder, {});
  claimAll();
  store().nodes().removeNode(sent.id);
  // The claimed create stays queued and a trash follows it, two operations in all.
  EXPECT_EQ(operations(sent.id).size(), 2u);
}

TEST_F(ReplicaNamespace, LocalChangesNeedAWritableDrive) {
  seed(makeNode("n", "n"));
  struct Case {
    const char* name;
    std::string key;
    std::string value;
    bool offline;
  };
  // Being offline throws StorageClientError. A view-only permission or a revoked drive refuses
  // each change with EROFS instead.
  const Case cases[] = {
      {"offline", "connectivityKnownOffline", "1", true},
      {"view", "permission:drv_a", "view", false},
      {"revoked", "revoked:drv_a", "1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setMeta(c.key, c.value);
    std::vector<std::function<void()>> changes = {
        [&] { store().nodes().createItem("drv_a", std::nullopt, "x", StorageNodeKind::file, {}); },
        [&] { store().nodes().renameOrMove("n", std::nullopt, "y"); },
        [&] { store().nodes().removeNode("n"); },
    };
    for (auto& change : changes) {
      if (c.offline) {
        EXPECT_THROW(change(), StorageClientError);
      } else {
        EXPECT_EQ(posixCodeOf(change), EROFS);
      }
    }
    // The key is cleared before the next case, so only one condition holds at a time.
    store().connection().removeMetadataValue(c.key);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM pending_operation"), 0);
  // Nothing was queued, and only the seeded node remains, so the refused create left no row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM node"), 1);
}

TEST_F(ReplicaNamespace, DroppingOperationsOnlyWhileAllAreCancellable) {
  StorageNode n =
      store().nodes().createItem("drv_a", std::nullopt, "n", StorageNodeKind::file, "/s/n");
  // Claiming the create first makes the rename below queue its own operation instead of folding
  // in.
  claimAll();
  store().nodes().renameOrMove(n.id, std::nullopt, "m");
  EXPECT_TRUE(store().nodes().hasPendingOperation(n.id));
  // The drop runs inside a transaction. With every operation still pending, it removes them and
  // the node's upload.
  store().connection().transaction([&] { store().nodes().dropCancellableOperations(n.id); });
  EXPECT_FALSE(store().nodes().hasPendingOperation(n.id));
  EXPECT_EQ(count("SELECT COUNT(*) FROM upload"), 0);

  store().nodes().renameOrMove(n.id, std::nullopt, "o");
  sql().execute("UPDATE pending_operation SET state = 'in_flight'");
  // An in_flight operation cannot be cancelled, so the drop fails with EBUSY and the node keeps a
  // pending operation.
  EXPECT_EQ(posixCodeOf([&] { store().nodes().dropCancellableOperations(n.id); }), EBUSY);
  EXPECT_TRUE(store().nodes().hasPendingOperation(n.id));
}

TEST_F(ReplicaNamespace, ResolvedIdentifiersFollowCompletedCreates) {
  // Records that the create "nod_a" committed as "srv_1". Resolving follows that mapping, while an
  // id already resolved or never recorded resolves to itself.
  sql().recordCompletedNodeId("nod_a", "srv_1");
  EXPECT_EQ(sql().resolvedNodeId("nod_a"), "srv_1");
  EXPECT_EQ(sql().resolvedNodeId("srv_1"), "srv_1");
  EXPECT_EQ(sql().resolvedNodeId("other"), "other");
  sql().recordCompletedNodeId("srv_1", "nod_a");  // a corrupt loop still ends
  // With srv_1 and nod_a now mapping to each other, resolution must still return an id instead of
  // looping forever.
  EXPECT_FALSE(sql().resolvedNodeId("nod_a").empty());
}

}  // namespace
}  // namespace varnel::replica_store_namespace_test
