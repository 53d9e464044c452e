// The host's repair writes: sign-in recovery, restore from the Trash (also
// racing a remote change on the extension's connection), quota retry.
#include "Shared/Records/StorageClientError.h"
#include "Shared/Support/SyncPoint.h"
#include "tests/Varnel/Model/AppReplicaFixture.h"

namespace varnel {
namespace {

using testing_support::AppReplicaFixture;
using testing_support::makeFolder;
using testing_support::makeNode;
using testing_support::posixCodeOf;

class AppReplicaWritesTest : public AppReplicaFixture {
 protected:
  // Clears every SyncPoint callback, so one test's hook cannot fire during another.
  void TearDown() override { SyncPoint::instance().clearAll(); }

  std::int64_t count(const std::string& sql) { return raw().queryInt(sql); }
  std::optional<std::string> meta(const std::string& key) {
    return ext().connection().metadataValue(key);
  }

  // A file the service put in the Trash.
  void trashRemotely(StorageNode n) {
    n.deleted = true;
    // Raises the metadata version for the trashed state. A node made at version 3 is trashed at 4,
    // and restore keeps 4.
    ++n.metadataVersion;
    remote({n});
  }
};

TEST_F(AppReplicaWritesTest, SignInRecoveryClearsOnlyAuthenticationFailures) {
  ext().health().recordPullFailure("drv_a", Date::now(), SyncPullFailureReason::authentication,
                                   "401");
  ext().health().recordPullFailure("drv_b", Date::now(), SyncPullFailureReason::serverError, "500");
  // Clears all four pull-failure keys of drv_a only, since its failure is an authentication one.
  // It sets the awaiting-pull flag and writes one diagnostic.
  app().recordSignInRecovered();
  for (const char* key :
       {"pullFailureSince:", "pullFailureCount:", "pullFailureReason:", "pullFailureDetail:"}) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(meta(key + std::string("drv_a")));
    EXPECT_TRUE(meta(key + std::string("drv_b")));
  }
  EXPECT_EQ(meta("awaitingPullAfterSignIn"), "1");
  EXPECT_TRUE(app().operationalSnapshot().awaitingPullAfterSignIn);
  const std::int64_t diagnostics = count("SELECT COUNT(*) FROM diagnostic");
  EXPECT_EQ(count("SELECT COUNT(*) FROM diagnostic WHERE message = "
                  "'Signed in; waiting for a fresh change pull'"),
            1);

  // Nothing left to clear: no write, no diagnostic; the flag stays.
  ext().connection().removeMetadataValue("awaitingPullAfterSignIn");
  // No authentication failure is left, so this call writes nothing. The flag removed above stays
  // absent and the diagnostic count is unchanged.
  app().recordSignInRecovered();
  EXPECT_FALSE(meta("awaitingPullAfterSignIn"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM diagnostic"), diagnostics);
}

TEST_F(AppReplicaWritesTest, RestoreUndeletesAndQueuesTheOperation) {
  ext().health().setPermission("drv_a", DrivePermission::edit);
  remote({makeFolder("fold", "Docs"), makeNode("n1", "a.txt", "fold", StorageNodeKind::file, 3)});
  // A live node and an unknown id both give ENOENT, and neither queues an operation.
  EXPECT_EQ(posixCodeOf([&] { app().restore("n1"); }), ENOENT);  // live
  EXPECT_EQ(posixCodeOf([&] { app().restore("missing"); }), ENOENT);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pending_operation"), 0);

  trashRemotely(makeNode("n1", "a.txt", "fold", StorageNodeKind::file, 3));
  ext().health().markKnownOffline();
  try {
    // Offline is checked as a StorageClientError, raised as the offline kind. Only with
    // connectivity back does view-only permission give EROFS.
    app().restore("n1");
    ADD_FAILURE() << "restored while offline";
  } catch (const StorageClientError& e) {
    EXPECT_EQ(e.kind(), StorageClientError::Kind::offline);
  }
  ext().health().clearKnownOffline();
  ext().health().setPermission("drv_a", DrivePermission::view);
  EXPECT_EQ(posixCodeOf([&] { app().restore("n1"); }), EROFS);
  ext().health().setPermission("drv_a", DrivePermission::edit);

  const Date before = Date::now();
  // Restore undeletes in place, keeping parent, name, version 4 and content version. It queues a
  // restore operation based on those values, with zero attempts and a key distinct from its id,
  // and records one activity row.
  app().restore("n1");
  std::optional<StorageNode> restored = ext().nodes().node("n1");
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->parentId, "fold");
  EXPECT_EQ(restored->name, "a.txt");
  EXPECT_EQ(restored->metadataVersion, 4);
  EXPECT_EQ(restored->contentVersionId, "ver_n1");
  EXPECT_GE(restored->updatedAt, before);
  std::vector<PendingOperation> due = ext().queue().dueOperations("drv_a", Date::now());
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].kind, PendingOperationKind::restore);
  EXPECT_EQ(due[0].payload, "{}");
  EXPECT_EQ(due[0].baseMetadataVersion, 4);
  EXPECT_EQ(due[0].baseContentVersionId, "ver_n1");
  EXPECT_EQ(due[0].attemptCount, 0);
  EXPECT_NE(due[0].id, due[0].idempotencyKey);
  EXPECT_EQ(count("SELECT COUNT(*) FROM activity WHERE kind = 'restored' AND node_id = 'n1'"), 1);
}

// The extension applies a remote change to the trashed node between the
// host's read and its write: the change must survive the restore.
TEST_F(AppReplicaWritesTest, RestoreKeepsARemoteChangeMadeMeanwhile) {
  ext().health().setPermission("drv_a", DrivePermission::edit);
  remote({makeFolder("fold", "Docs"), makeFolder("other", "Other")});
  trashRemotely(makeNode("n1", "a.txt", "fold", StorageNodeKind::file, 1));
  // The hook runs after the host's read and before its transaction. The extension renames and
  // moves the still-trashed node at version 5.
  SyncPoint::instance().setCallback("AppReplicaStore::restore:BeforeTransaction", [&] {
    StorageNode renamed = makeNode("n1", "renamed.txt", "other", StorageNodeKind::file, 5);
    renamed.deleted = true;
    renamed.contentVersionId = "ver_new";
    remote({renamed});
  });
  // The restore must not overwrite the remote change: it undeletes the renamed node and bases its
  // operation on version 5 and "ver_new".
  app().restore("n1");
  std::optional<StorageNode> n = ext().nodes().node("n1");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->name, "renamed.txt");
  EXPECT_EQ(n->parentId, "other");
  EXPECT_EQ(n->metadataVersion, 5);
  EXPECT_EQ(n->contentVersionId, "ver_new");
  std::vector<PendingOperation> due = ext().queue().dueOperations("drv_a", Date::now());
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].baseMetadataVersion, 5);
  EXPECT_EQ(due[0].baseContentVersionId, "ver_new");
}

TEST_F(AppReplicaWritesTest, RestoreOfANodeRestoredRemotelyMeanwhileWritesNothing) {
  ext().health().setPermission("drv_a", DrivePermission::edit);
  trashRemotely(makeNode("n1", "a.txt", std::nullopt, StorageNodeKind::file, 1));
  SyncPoint::instance().setCallback("AppReplicaStore::restore:BeforeTransaction", [&] {
    // A remote change brings the node back live at version 7 before the host writes.
    remote({makeNode("n1", "a.txt", std::nullopt, StorageNodeKind::file, 7)});
  });
  // The node is now live, so restore reports ENOENT, queues nothing and leaves version 7.
  EXPECT_EQ(posixCodeOf([&] { app().restore("n1"); }), ENOENT);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pending_operation"), 0);
  EXPECT_EQ(ext().nodes().node("n1")->metadataVersion, 7);
}

TEST_F(AppReplicaWritesTest, QuotaRetryMakesOnlyAPausedPendingOperationDue) {
  ext().health().setPermission("drv_a", DrivePermission::edit);
  StorageNode paused =
      ext().nodes().createItem("drv_a", std::nullopt, "p", StorageNodeKind::folder, {});
  StorageNode plain =
      ext().nodes().createItem("drv_a", std::nullopt, "q", StorageNodeKind::folder, {});
  const std::string pausedOp = operationOf(paused.id);
  // Four attempts ending in a 507, then a quota pause: the only failing operation.
  ext().queue().scheduleRetry(pausedOp, 4,
                              std::make_exception_ptr(StorageClientError::server(507, "")));
  ext().queue().pauseForQuota(pausedOp);
  ASSERT_EQ(app().failingOperations(20).size(), 1u);

  const std::int64_t diagnostics = count("SELECT COUNT(*) FROM diagnostic");
  // Logs a retry diagnostic even though the operation is not paused and no row changes. That gives
  // the count of 2 below.
  app().retryQuotaPausedOperation(operationOf(plain.id));  // not paused: no row changes
  app().retryQuotaPausedOperation(pausedOp);
  EXPECT_EQ(count("SELECT COUNT(*) FROM diagnostic WHERE message = 'Storage quota retry "
                  "requested'"),
            2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM diagnostic"), diagnostics + 2);
  // Both the pause flag and the attempt count are reset to 0, so their sum is 0.
  EXPECT_EQ(count("SELECT quota_paused + attempt_count FROM pending_operation WHERE id = '" +
                  pausedOp + "'"),
            0);
  // The error text is cleared but the code 'server_507' stays.
  EXPECT_EQ(count("SELECT COUNT(*) FROM pending_operation WHERE last_error IS NULL AND "
                  "last_error_code = 'server_507'"),
            1);
  EXPECT_TRUE(app().failingOperations(20).empty());
  // Both operations are now due: the plain one and the retried one.
  EXPECT_EQ(ext().queue().dueOperations("drv_a", Date::now()).size(), 2u);
}

}  // namespace
}  // namespace varnel
