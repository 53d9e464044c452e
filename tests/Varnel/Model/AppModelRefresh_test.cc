// The replica refresh: what the model shows of queued work, problems,
// trashed nodes, usage and revocation, written by the extension's own
// replica operations into the same file.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <fstream>
#include <functional>

#include "Shared/Records/StorageClientError.h"
#include "Shared/Replica/ReplicaStore.h"
#include "tests/Varnel/Model/AppModelFixture.h"

namespace varnel {
namespace {

using testing_support::AppModelWithExtensionFixture;
using testing_support::makeNode;

class AppModelRefreshTest : public AppModelWithExtensionFixture {
 protected:
  std::string operationOf(const std::string& driveId, const std::string& nodeId) {
    for (const PendingOperation& op :
         extension_->queue().dueOperations(driveId, Date::now().adding(1e9))) {
      if (op.nodeId == nodeId) return op.id;
    }
    ADD_FAILURE() << "no operation for " << nodeId;
    return {};
  }
};

TEST_F(AppModelRefreshTest, PublishesWhatTheExtensionWrote) {
  ReplicaStore& ext = *extension_;
  ext.health().setPermission("drv_a", DrivePermission::edit);
  StorageNode paused =
      ext.nodes().createItem("drv_a", std::nullopt, "Paused", StorageNodeKind::folder, {});
  StorageNode waiting =
      ext.nodes().createItem("drv_a", std::nullopt, "Waiting", StorageNodeKind::folder, {});
  ext.queue().pauseForQuota(operationOf("drv_a", paused.id));
  const std::string waitingOp = operationOf("drv_a", waiting.id);
  ext.queue().scheduleRetry(waitingOp, 2, std::make_exception_ptr(StorageClientError::offline()));
  StorageNode trashed = makeNode("nod_t", "Old.txt");
  trashed.deleted = true;
  ext.remote().applyRemoteBatch({trashed}, 1, "drv_a", "org_a");
  ext.health().setStorageUsage("org_a", 10, 100);
  ext.health().setStorageUsage("org_b", 20, 200);

  AppModel& m = makeModel();
  m.setDrives({{"drv_a", "org_a", "A", "A", DrivePermission::edit}});
  m.setOrganizationIds({"org_a", "org_b"});
  run(m.refresh());

  EXPECT_EQ(m.pendingOperationCount(), 2);
  ASSERT_EQ(m.problems().size(), 1u) << "only storage-full and no-write-access are problems";
  EXPECT_EQ(m.problems()[0].cause, StorageProblem::Cause::storageFull);
  ASSERT_EQ(m.retryAtByOperation().size(), 1u);
  EXPECT_TRUE(m.retryAtByOperation().contains(waitingOp));
  ASSERT_EQ(m.trashedNodes().size(), 1u) << "read for the listed Drive while none is mounted";
  EXPECT_EQ(m.trashedNodes()[0].name, "Old.txt");
  // The last organization's stored pair.
  EXPECT_EQ(m.storageUsedBytes(), 20);
  EXPECT_EQ(m.storageLimitBytes(), 200);
  EXPECT_FALSE(m.lastPullAt());
  EXPECT_FALSE(m.isOffline());

  // Mounted, known offline, revoked.
  ext.health().markKnownOffline();
  ext.connection().setMetadataValue("revoked:drv_a", "true");
  m.setConnectedMounts({{"drv_a", "A"}});
  run(m.refresh());
  EXPECT_TRUE(m.isOffline());
  EXPECT_TRUE(m.revocationUnmountAttemptedDriveIds().empty()) << "only \"1\" means revoked";
  ext.connection().setMetadataValue("revoked:drv_a", "1");
  run(m.refresh());
  EXPECT_EQ(m.revocationUnmountAttemptedDriveIds(), (std::set<std::string>{"drv_a"}));
  // Nothing is really mounted there, so the unmount fails.
  EXPECT_EQ(logged("drive_revocation_unmount_failed"), 1u);
}

TEST_F(AppModelRefreshTest, AnUnchangedReplicaNotifiesNobody) {
  extension_->health().setPermission("drv_a", DrivePermission::edit);
  extension_->nodes().createItem("drv_a", std::nullopt, "Docs", StorageNodeKind::folder, {});
  AppModel& m = makeModel();
  m.setDrives({{"drv_a", "org_a", "A", "A", DrivePermission::edit}});
  run(m.refresh());
  ASSERT_EQ(m.pendingOperationCount(), 1);

  std::vector<std::unique_ptr<QSignalSpy>> spies;
  for (auto signal :
       {&AppModel::pendingOperationCountChanged, &AppModel::activityChanged,
        &AppModel::diagnosticsChanged, &AppModel::transfersChanged, &AppModel::problemsChanged,
        &AppModel::trashedNodesChanged, &AppModel::retryAtByOperationChanged,
        &AppModel::proxyFoldersChanged, &AppModel::isOfflineChanged, &AppModel::syncStallChanged}) {
    spies.push_back(std::make_unique<QSignalSpy>(&m, signal));
  }
  run(m.refresh());
  for (const auto& spy : spies) EXPECT_EQ(spy->count(), 0) << spy->signal().toStdString();

  extension_->nodes().createItem("drv_a", std::nullopt, "More", StorageNodeKind::folder, {});
  run(m.refresh());
  EXPECT_EQ(spies[0]->count(), 1);
  EXPECT_EQ(m.pendingOperationCount(), 2);
}

// Only a Drive's own daemon sends its uploads: those of a Drive that is off
// are not under way, before or after signing in again, and give no
// "Uploading" status (nor the tray's syncing badge, which shows it). A
// Drive being mounted again after its daemon died counts as on, and so
// does every Drive before this run's first load has said what is mounted.
TEST_F(AppModelRefreshTest, OnlyUploadsOfDrivesThatAreOnAreUnderWay) {
  ReplicaStore& ext = *extension_;
  const std::string staged = (dir_.path() / "staged.bin").string();
  std::ofstream(staged) << "12345";
  for (const auto& [driveId, uploads] : {std::pair{"drv_a", 1}, std::pair{"drv_b", 2}}) {
    ext.health().setPermission(driveId, DrivePermission::edit);
    for (int i = 0; i < uploads; ++i) {
      ext.nodes().createItem(driveId, std::nullopt, "cut" + std::to_string(i) + ".mov",
                             StorageNodeKind::file, staged);
    }
  }
  AppModel& m = makeModel();
  m.setExtensionRegistered(true);
  m.setDrives({{"drv_a", "org_a", "A", "A", DrivePermission::edit},
               {"drv_b", "org_a", "B", "B", DrivePermission::edit}});
  const struct {
    const char* what;
    std::function<void()> arrange;
    std::int64_t uploads;
  } cases[] = {
      // In this order: the first case needs a model that never knew what
      // is mounted, the last one a sign-out before it.
      {"signed in, before this run's first load",
       [&] {
         m.setHasCredentials(true);
         m.setDrivesLoaded(false);
       },
       3},
      {"A on, B off",
       [&] {
         m.reconcileMounts(m.drives());
         m.setDrivesLoaded(true);
         m.setConnectedMounts({{"drv_a", "A"}});
       },
       1},
      {"A being mounted again, B off",
       [&] {
         m.setConnectedMounts({});
         m.setRemountingDriveIds({"drv_a"});
       },
       1},
      {"both off", [&] { m.setRemountingDriveIds({}); }, 0},
      // The credential file is gone: every volume off, the account's state
      // forgotten.
      {"signed out", [&] { run(m.syncSharedAccount()); }, 0},
      {"signed in again, its Drives still loading",
       [&] {
         m.setHasCredentials(true);
         m.setDrivesLoaded(false);
       },
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    run(m.refresh());
    EXPECT_EQ(m.activeUploadCount(), c.uploads);
    EXPECT_EQ(m.statusKind() == AppModel::StatusKind::uploading, c.uploads > 0);
  }
}

}  // namespace
}  // namespace varnel
