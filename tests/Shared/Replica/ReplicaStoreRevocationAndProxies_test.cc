/*
 * Tests drive revocation and proxy bookkeeping in the replica store. The revocation tests call
 * markDriveRevoked and check that staged edits and created files move, with their bytes, into the
 * unsent-changes folder and lose their queued operations while other operations stay queued. They
 * also check that the drive's nodes end up deleted, that listeners hear which nodes were reset
 * while this thread does not hold the connection, and that metadata records the revocation. A
 * blocked unsent folder and an injected SQLite failure show what is kept and what is rolled back.
 * The proxy tests cover ready_sequence numbering, what resetProxies keeps, and replacement of
 * recorded name collisions by folder.
 */
#include <gtest/gtest.h>

#include <set>

#include "Shared/Replica/SQLiteError.h"
#include "tests/Shared/Replica/StagingTestSupport.h"

namespace varnel::replica_store_revocation_and_proxies_test {
namespace {

namespace fs = std::filesystem;
using testing_support::makeFolder;
using testing_support::makeNode;
using testing_support::readFile;
using testing_support::writeAt;
using B = ReplicaStore::Binding;

class ReplicaRevocation : public testing_support::StagingFixture {};

TEST_F(ReplicaRevocation, StagedChangesMoveIntoUnsentChangesWithTheirBytesAndOthersStayQueued) {
  StorageNode edited = makeNode("fil_a", "report.txt");
  const std::string editPath = stagedEdit(edited);
  writeAt(editPath, 0, "0123456789");
  // The dirty range 0..10 covers exactly the ten bytes just written, which must reach the unsent
  // copy.
  store().staging().markDirty(edited.id, {0, 10});
  StorageNode created = store().nodes().createItem(
      "drv_a", std::nullopt, "new.txt", StorageNodeKind::file, newWholeFile("fresh").string());
  StorageNode vanished = makeNode("fil_v", "vanished.txt");
  // Its staged file is deleted from disk, so it is heard and its operation is dropped, but nothing
  // of it lands in unsent changes.
  fs::remove(stagedEdit(vanished));
  StorageNode renamed = makeNode("fil_r", "old.txt");
  seed(renamed);
  store().nodes().renameOrMove(renamed.id, std::nullopt, "renamed.txt");
  // A folder creation carries no bytes and stays queued, like the rename.
  StorageNode folder = store().nodes().createItem("drv_a", std::nullopt, "Folder",
                                                  StorageNodeKind::folder, std::nullopt);
  // A node in another drive shows that revocation touches only drv_a.
  StorageNode elsewhere =
      makeNode("fil_o", "other.txt", std::nullopt, StorageNodeKind::file, 1, "drv_other");
  seed(elsewhere);

  // The staged edits leave the files the mount may have shown with them.
  std::set<std::string> heard;
  store().queue().addNodeResetListener("drv_a", [&](const std::string& nodeId) {
    EXPECT_FALSE(store().connection().heldByThisThread());
    heard.insert(nodeId);
  });

  store().queue().markDriveRevoked("drv_a", "org_1");

  // Only the nodes with staged content are reported: the renamed file and the folder are not.
  EXPECT_EQ(heard, (std::set<std::string>{edited.id, created.id, vanished.id}));
  EXPECT_EQ(unsentNames(), (std::vector<std::string>{"new.txt", "report.txt"}));
  EXPECT_EQ(readFile(store().staging().unsentRoot() / "report.txt"), "0123456789");
  EXPECT_EQ(readFile(store().staging().unsentRoot() / "new.txt"), "fresh");
  EXPECT_TRUE(ops(edited.id).empty());
  EXPECT_TRUE(ops(created.id).empty());
  EXPECT_TRUE(ops(vanished.id).empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM upload"), 0);
  EXPECT_EQ(ops(renamed.id).size(), 1u);
  EXPECT_EQ(ops(folder.id).size(), 1u);
  // Nothing of drv_a is left undeleted in either the shown or the confirmed table.
  EXPECT_EQ(count("SELECT COUNT(*) FROM node WHERE drive_id = 'drv_a' AND deleted = 0"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM confirmed_node WHERE drive_id = 'drv_a' AND deleted = 0"),
            0);
  EXPECT_EQ(store().nodes().node(elsewhere.id), elsewhere);
  EXPECT_EQ(store().connection().metadataValue("revoked:drv_a"), "1");
  EXPECT_EQ(store().connection().metadataValue("permission:drv_a"), "view");
  // The bootstrap mark for this org and drive goes back to "0", so the drive needs a new snapshot.
  EXPECT_EQ(store().connection().metadataValue("bootstrap:org_1:drv_a"), "0");
  EXPECT_TRUE(store().health().isRevoked("drv_a"));

  // Access that returns clears the flag; the nodes wait for a new snapshot.
  store().health().setPermission("drv_a", DrivePermission::edit);
  EXPECT_FALSE(store().health().isRevoked("drv_a"));
  EXPECT_FALSE(store().nodes().node(edited.id));
}

TEST_F(ReplicaRevocation, AStagedFileThatCannotMoveStaysQueuedWithItsFile) {
  StorageNode edited = makeNode("fil_a", "report.txt");
  const std::string path = stagedEdit(edited);
  // "Unsent Changes" cannot be made: a file holds its name.
  testing_support::writeFile(store().staging().unsentRoot(), "in the way");
  // With the unsent folder's name taken by a file, the staged edit cannot move, so its operation
  // and file stay, while the drive is still marked revoked.
  store().queue().markDriveRevoked("drv_a", "org_1");
  EXPECT_EQ(ops(edited.id).size(), 1u);
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(store().connection().metadataValue("revoked:drv_a"), "1");
}

TEST_F(ReplicaRevocation, AFailureWhileListingStagedChangesRollsEverythingBack) {
  StorageNode edited = makeNode("fil_a", "report.txt");
  const std::string path = stagedEdit(edited);
  // SQLite steps start failing partway through revocation, and the checks below find no revoked
  // flag, with the operation and node still in place, so the whole revocation rolled back.
  failStepsAfter(30);
  EXPECT_THROW(store().queue().markDriveRevoked("drv_a", "org_1"), SQLiteError);
  // Steps work again before the reads below, so those reads see the store as the rollback left it.
  stopFailingSteps();
  EXPECT_EQ(store().connection().metadataValue("revoked:drv_a"), std::nullopt);
  EXPECT_EQ(ops(edited.id).size(), 1u);
  EXPECT_TRUE(store().nodes().node(edited.id));
}

class ReplicaProxies : public testing_support::ReplicaFixture {
 protected:
  // Returns no value both when ready_sequence is NULL and when the version has no row.
  std::optional<std::int64_t> sequence(const std::string& version) {
    std::optional<std::int64_t> result;
    sql().forEachRow("SELECT ready_sequence FROM proxy WHERE version_id = ?", {B::text(version)},
                     [&](const SQLiteStatement& s) { result = s.optionalInt64(0); });
    return result;
  }
  void save(const std::string& version, ProxyStatus status) {
    store().proxies().saveProxyStates({{version, status, std::nullopt}}, "drv_a");
  }
};

// Trace: queued gives no number; ready gives 1, and ready again keeps 1; ver_2 and ver_3, sent
// together for drv_b, get 2 and 3, so numbering is shared across drives; processing clears it, and
// ready then gives 4, not 1 again.
TEST_F(ReplicaProxies, ReadySequenceNumbersVersionsAsTheyBecomeReady) {
  save("ver_1", ProxyStatus::queued);
  EXPECT_EQ(sequence("ver_1"), std::nullopt);
  save("ver_1", ProxyStatus::ready);
  EXPECT_EQ(sequence("ver_1"), 1);
  save("ver_1", ProxyStatus::ready);
  EXPECT_EQ(sequence("ver_1"), 1);
  store().proxies().saveProxyStates(
      {{"ver_2", ProxyStatus::ready, std::nullopt}, {"ver_3", ProxyStatus::ready, std::nullopt}},
      "drv_b");
  EXPECT_EQ(sequence("ver_2"), 2);
  EXPECT_EQ(sequence("ver_3"), 3);
  save("ver_1", ProxyStatus::processing);
  EXPECT_EQ(sequence("ver_1"), std::nullopt);
  save("ver_1", ProxyStatus::ready);
  EXPECT_EQ(sequence("ver_1"), 4);
  store().proxies().saveProxyStates({{"ver_1", ProxyStatus::failed, std::string("too_long")}},
                                    "drv_a");
  EXPECT_EQ(count("SELECT COUNT(*) FROM proxy WHERE failure_code = 'too_long'"), 1);
  // An empty batch is accepted.
  store().proxies().saveProxyStates({}, "drv_a");
}

// For drv_a, reset keeps ver_fil_a's failed state, since fil_a still holds that version, and drops
// ready states of versions no node holds. drv_b's queued row is left alone, and the collisions are
// cleared.
TEST_F(ReplicaProxies, ResetKeepsFinishedStatesOfCurrentVersionsOnly) {
  seed(makeNode("fil_a", "a.mov"));  // holds ver_fil_a
  store().proxies().saveProxyStates({{"ver_fil_a", ProxyStatus::failed, std::nullopt},
                                     {"ver_gone", ProxyStatus::ready, std::nullopt},
                                     {"ver_other", ProxyStatus::ready, std::nullopt}},
                                    "drv_a");
  store().proxies().saveProxyStates({{"ver_b", ProxyStatus::queued, std::nullopt}}, "drv_b");
  store().proxies().recordProxyCollisions("drv_a", std::nullopt, {{"a.mov", {"a.mov", "a.MOV"}}});
  store().proxies().resetProxies("drv_a");
  EXPECT_EQ(count("SELECT COUNT(*) FROM proxy WHERE drive_id = 'drv_a'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM proxy WHERE version_id = 'ver_fil_a'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM proxy WHERE drive_id = 'drv_b'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM proxy_collision"), 0);
}

// A null parent is stored as an empty parent_id and sources as newline-joined names. Recording for
// a folder replaces only that folder's entries: the third call swaps x.mov for z.mov at the root,
// and the empty list for fol_1 removes its entry.
TEST_F(ReplicaProxies, CollisionsReplaceOnlyTheirFolder) {
  store().proxies().recordProxyCollisions("drv_a", std::nullopt, {{"x.mov", {"x.mov", "X.mov"}}});
  store().proxies().recordProxyCollisions("drv_a", std::string("fol_1"),
                                          {{"y.mov", {"y.mov", "Y.mov"}}});
  store().proxies().recordProxyCollisions("drv_a", std::nullopt,
                                          {{"z.mov", {"z.mov", "Z.mov", "z.MOV"}}});
  EXPECT_EQ(count("SELECT COUNT(*) FROM proxy_collision WHERE parent_id = '' AND name = 'z.mov' "
                  "AND sources = ?",
                  {B::text("z.mov\nZ.mov\nz.MOV")}),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM proxy_collision"), 2);
  store().proxies().recordProxyCollisions("drv_a", std::string("fol_1"), {});
  EXPECT_EQ(count("SELECT COUNT(*) FROM proxy_collision"), 1);
}

}  // namespace
}  // namespace varnel::replica_store_revocation_and_proxies_test
