/*
 * Tests how the replica's queue folds save patterns built from temporary items into changes of the
 * file or folder they replace. A fixture helper replays a safe save: the committed file is renamed
 * to a ".sb-" temporary, then a new file is created under its name with an extended attribute and
 * an upload marked ready. The tests then check which pending operations each node keeps, where the
 * staged upload and attributes end up, and when recognition is refused. Further tests drive atomic
 * file replacement and directory replacement, including the POSIX codes given for refusals and the
 * created_at spacing that orders the queued operations.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "Shared/Records/StorageClientError.h"
#include "tests/Shared/Replica/StagingTestSupport.h"

namespace varnel {
namespace {

using testing_support::makeFolder;
using testing_support::makeNode;
using testing_support::posixCodeOf;
using B = ReplicaStore::Binding;

class ReplicaReplacement : public testing_support::StagingFixture {
 protected:
  // The committed file R renamed to its ".sb-" temporary and a new file
  // created under R's name; returns the new file's node.
  StorageNode safeSaveSequence(const StorageNode& committed) {
    // Seeding first makes the rename below a queued change of a committed node, which is the
    // operation acceptSafeSaveReplacement pairs with the new file.
    seed(committed);
    store().nodes().renameOrMove(committed.id, committed.parentId, committed.name + ".sb-a1b2");
    StorageNode fresh =
        store().nodes().createItem("drv_a", committed.parentId, committed.name,
                                   StorageNodeKind::file, newWholeFile("new").string());
    // The attribute is set on the new node so the tests can check that acceptance carries it over
    // to the committed file.
    store().attributes().upsertExtendedAttribute(fresh.id, "com.apple.tag", "blue");
    // The second refusal case records an upload session on this upload.
    store().staging().markUploadReady(fresh.id);
    return fresh;
  }
  // Kinds come back in the order ops() lists them, so tests can compare the whole sequence.
  std::vector<std::string> kinds(const std::string& nodeId) {
    std::vector<std::string> result;
    for (const auto& op : ops(nodeId)) result.push_back(op.kind);
    return result;
  }
  // Ordered stamps let tests measure the spacing that sets the order in which queued operations
  // run.
  std::vector<double> createdAts(const std::string& nodeId) {
    std::vector<double> result;
    sql().forEachRow(
        "SELECT created_at FROM pending_operation WHERE node_id = ? ORDER BY created_at",
        {B::text(nodeId)}, [&](const SQLiteStatement& s) { result.push_back(s.real(0)); });
    return result;
  }
};

TEST_F(ReplicaReplacement, SafeSaveBecomesOneContentReplacementOfTheCommittedFile) {
  StorageNode r = makeNode("fil_r", "doc.txt");
  StorageNode fresh = safeSaveSequence(r);
  const std::string staging = *store().staging().latestUploadPath(fresh.id);

  // The returned pair is {new id, committed id}: the new file's identity is folded into the
  // committed one.
  auto pair = store().queue().acceptSafeSaveReplacement(r.id);
  ASSERT_TRUE(pair);
  EXPECT_EQ(*pair, (ReplicaQueue::NodeIdReplacement{fresh.id, r.id}));
  // The committed node again equals r, so the rename to the temporary name no longer shows.
  EXPECT_EQ(store().nodes().node(r.id), r);
  EXPECT_FALSE(store().nodes().anyNode(fresh.id));
  EXPECT_EQ(kinds(r.id), std::vector<std::string>{"replaceContent"});
  EXPECT_TRUE(ops(fresh.id).empty());
  EXPECT_EQ(store().staging().latestUploadPath(r.id), staging);
  EXPECT_EQ(uploadState(ops(r.id)[0].id), "staged");
  EXPECT_EQ(store().attributes().extendedAttribute(r.id, "com.apple.tag"), "blue");
  EXPECT_TRUE(store().attributes().extendedAttributeNames(fresh.id).empty());
}

// An 11 s shift of the rename's created_at makes the pair too old, and a recorded upload session
// means the new file has started sending; in both cases the queue is left as it was.
TEST_F(ReplicaReplacement, SafeSaveIsNotRecognizedWhenTooOldOrAlreadySending) {
  struct Case {
    const char* name;
    std::function<void(const StorageNode& r, const StorageNode& fresh)> change;
  };
  const Case cases[] = {
      {"rename 11 s old",
       [&](const StorageNode& r, const StorageNode&) {
         sql().execute(
             "UPDATE pending_operation SET created_at = created_at - 11 WHERE node_id = ?",
             {B::text(r.id)});
       }},
      {"new file's upload has a session",
       [&](const StorageNode&, const StorageNode& fresh) {
         store().staging().recordUploadSession(ops(fresh.id)[0].id, "ups_1", 5);
       }},
  };
  // The counter gives each case its own ids and names, so the second sequence cannot meet the
  // first one's nodes.
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StorageNode r = makeNode("fil_r" + std::to_string(i), "doc" + std::to_string(i) + ".txt");
    ++i;
    StorageNode fresh = safeSaveSequence(r);
    c.change(r, fresh);
    EXPECT_FALSE(store().queue().acceptSafeSaveReplacement(r.id));
    EXPECT_EQ(kinds(r.id), std::vector<std::string>{"rename"});
    EXPECT_EQ(kinds(fresh.id), std::vector<std::string>{"createFile"});
  }
  // An id with no queued rename yields no replacement.
  EXPECT_FALSE(store().queue().acceptSafeSaveReplacement("fil_unknown"));
}

TEST_F(ReplicaReplacement, SafeSaveKeepsAQuotaPause) {
  StorageNode r = makeNode("fil_r", "doc.txt");
  StorageNode fresh = safeSaveSequence(r);
  // The quota pause is set on the new file's createFile; the check below reads quota_paused on R's
  // replaceContent, which must be 1.
  store().queue().pauseForQuota(ops(fresh.id)[0].id);
  ASSERT_TRUE(store().queue().acceptSafeSaveReplacement(r.id));
  EXPECT_EQ(count("SELECT quota_paused FROM pending_operation WHERE node_id = ?", {B::text(r.id)}),
            1);
}

TEST_F(ReplicaReplacement, AtomicReplacementGivesTheTargetTheNewContent) {
  StorageNode d = makeNode("fil_d", "doc.txt");
  seed(d);
  StorageNode s = store().nodes().createItem("drv_a", std::nullopt, "tmp123", StorageNodeKind::file,
                                             newWholeFile("new").string());
  const std::string staging = *store().staging().latestUploadPath(s.id);
  store().attributes().upsertExtendedAttribute(s.id, "tag", "v");
  // Here d already has a replaceContent queued, which the second attempt below runs into.
  store().queue().acceptAtomicReplacement(s.id, d.id);
  EXPECT_EQ(store().nodes().node(d.id), d);
  EXPECT_FALSE(store().nodes().anyNode(s.id));
  EXPECT_EQ(kinds(d.id), std::vector<std::string>{"replaceContent"});
  EXPECT_EQ(store().staging().latestUploadPath(d.id), staging);
  EXPECT_EQ(store().attributes().extendedAttribute(d.id, "tag"), "v");

  StorageNode s2 = store().nodes().createItem("drv_a", std::nullopt, "tmp456",
                                              StorageNodeKind::file, newWholeFile("x").string());
  // The second replacement into d fails with EBUSY while the first one's replaceContent is still
  // queued.
  EXPECT_EQ(posixCodeOf([&] { store().queue().acceptAtomicReplacement(s2.id, d.id); }), EBUSY);
  seed(makeFolder("fol_x", "Folder"));
  // A folder target throws StorageClientError of kind unsupported instead of giving a POSIX code.
  auto e = testing_support::expectThrows<StorageClientError>(
      [&] { store().queue().acceptAtomicReplacement(s2.id, "fol_x"); });
  EXPECT_EQ(e.kind(), StorageClientError::Kind::unsupported);
  EXPECT_EQ(e.message(), "Atomic replacement needs two files.");
}

TEST_F(ReplicaReplacement, DirectoryReplacementTrashesTheOldFolderAndMovesTheNewOne) {
  seed(makeFolder("fol_p", "Parent"));
  seed(makeFolder("fol_d", "Album", std::string("fol_p")));
  seed(makeFolder("fol_s", "Album-new"));
  // Taken before the call, so the trash's created_at can be shown to be no earlier than it.
  const double before = Date::now().secondsSince1970();
  store().queue().acceptDirectoryReplacement("fol_s", "fol_d");
  EXPECT_TRUE(store().nodes().anyNode("fol_d")->deleted);
  EXPECT_EQ(kinds("fol_d"), std::vector<std::string>{"trash"});
  StorageNode s = *store().nodes().node("fol_s");
  EXPECT_EQ(s.name, "Album");
  EXPECT_EQ(s.parentId, "fol_p");
  // The new folder takes the old one's parent and name: a move, then a rename.
  EXPECT_EQ(kinds("fol_s"), (std::vector<std::string>{"move", "rename"}));
  auto trashAt = createdAts("fol_d").at(0);
  auto at = createdAts("fol_s");
  EXPECT_GE(trashAt, before);
  // Move and rename are stamped 1 µs and 2 µs after the trash, to within 0.1 µs, so the queue runs
  // trash, move, rename.
  EXPECT_NEAR(at[0] - trashAt, 1e-6, 1e-7);
  EXPECT_NEAR(at[1] - trashAt, 2e-6, 1e-7);
  EXPECT_EQ(Json::parse(ops("fol_s")[0].payload), (Json{{"name", "Album"}, {"parentId", "fol_p"}}));

  // Already in the replaced folder's parent: only the rename.
  seed(makeFolder("fol_d2", "Old", std::string("fol_p")));
  seed(makeFolder("fol_s2", "New", std::string("fol_p")));
  store().queue().acceptDirectoryReplacement("fol_s2", "fol_d2");
  EXPECT_EQ(kinds("fol_s2"), std::vector<std::string>{"rename"});
  // With no move needed, the rename takes the first 1 µs slot after the trash.
  EXPECT_NEAR(createdAts("fol_s2")[0] - createdAts("fol_d2")[0], 1e-6, 1e-7);
}

TEST_F(ReplicaReplacement, DirectoryReplacementRefusals) {
  seed(makeFolder("fol_d", "D"));
  seed(makeFolder("fol_s", "S"));
  seed(makeFolder("fol_full", "Full"));
  seed(makeNode("fil_in", "in.txt", std::string("fol_full")));
  seed(makeNode("fil_f", "f.txt"));
  seed(makeFolder("fol_busy", "Busy"));
  store().nodes().renameOrMove("fol_busy", std::nullopt, "Busier");
  // A file target and a missing target both give EINVAL, and a target with a child gives
  // ENOTEMPTY.
  EXPECT_EQ(posixCodeOf([&] { store().queue().acceptDirectoryReplacement("fol_s", "fil_f"); }),
            EINVAL);
  EXPECT_EQ(posixCodeOf([&] { store().queue().acceptDirectoryReplacement("fol_s", "fol_none"); }),
            EINVAL);
  EXPECT_EQ(posixCodeOf([&] { store().queue().acceptDirectoryReplacement("fol_s", "fol_full"); }),
            ENOTEMPTY);
  // A source that already has a queued rename gives EBUSY.
  EXPECT_EQ(posixCodeOf([&] { store().queue().acceptDirectoryReplacement("fol_busy", "fol_d"); }),
            EBUSY);
  // None of the refused calls trashed the target.
  EXPECT_FALSE(store().nodes().anyNode("fol_d")->deleted);
  // Only view permission now stands between this otherwise valid call and success, so it must give
  // EROFS.
  setMeta("permission:drv_a", "view");
  EXPECT_EQ(posixCodeOf([&] { store().queue().acceptDirectoryReplacement("fol_s", "fol_d"); }),
            EROFS);
}

}  // namespace
}  // namespace varnel
