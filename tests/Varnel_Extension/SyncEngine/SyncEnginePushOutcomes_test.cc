// What each failed push leaves in the replica: one row per kind of failure,
// each on a fresh stand-in and replica holding one committed folder "F".
#include <sqlite3.h>

#include "Shared/Records/StorageClientError.h"
#include "Shared/Records/TypedIdentifier.h"
#include "Varnel_Extension/SyncEngine/DesktopSyncMessages.h"
#include "Varnel_Extension/SyncEngine/SignedURLError.h"
#include "tests/Varnel_Extension/SyncEngine/SyncEnginePushFixture.h"

namespace varnel::testing_support {
namespace {

using B = ReplicaBinding;

// One failure case: the local change to queue, the attempt count to seed, the fault to arm, and
// the row, diagnostic and offline flag expected once the claim fails.
struct Case {
  const char* name;
  // The local change: "rename", "createFolder" or "createFile" (no upload).
  const char* change;
  // Written into the queued row's attempt_count before the claim.
  std::int64_t attemptsBefore;
  // What goes wrong, set after the engine started.
  std::function<void(SyncEnginePushFixture&)> fault;
  // Expected afterwards.
  bool rowLeft;
  std::int64_t attempts;
  const char* errorCode;
  // Compared within five seconds, and skipped when the row is quota-paused.
  double dueIn;  // seconds, when a row is left
  bool quotaPaused;
  const char* diagnostic;  // message, or "" for none
  // offlineFlag() yields "" when the flag was never written.
  const char* offline;     // the connectivity flag ("" untouched)
};

// Makes gtest print the case by its name.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// Widens the protected fixture members to public so the free fault functions below can reach them
// through a static_cast.
class PushOutcome : public SyncEnginePushFixture, public ::testing::WithParamInterface<Case> {
 public:
  using SyncEnginePushFixture::commandsPrefix;
  using SyncEnginePushFixture::kDrive;
  using SyncEnginePushFixture::tree;
  service::LocalService& service() { return service_; }
  SwitchableTransport& transport() { return *transport_; }
  ReplicaStoreTestAccess access() { return sql(); }
};

TEST_P(PushOutcome, LeavesTheRowsAttemptsAndDiagnosticsItShould) {
  const Case& c = GetParam();
  // The folder is added on the service before the engine starts, so startUp mirrors it and the
  // change below has a confirmed base.
  const std::string folderId = tree().addFolder(kDrive, std::nullopt, "F").id;
  SyncEngine& engine = startedEngine();
  if (std::string(c.change) == "rename") {
    store_->nodes().renameOrMove(folderId, std::nullopt, "G");
  } else {
    store_->nodes().createItem(
        kDrive, std::nullopt, "X",
        std::string(c.change) == "createFolder" ? StorageNodeKind::folder : StorageNodeKind::file,
        std::nullopt);
  }
  // The single queued row is made due now and given the seeded attempt count.
  sql().execute("UPDATE pending_operation SET next_attempt_at = 0, attempt_count = ?",
                {B::int64(c.attemptsBefore)});
  // The fault is armed only after the change is queued, so it affects the push and not the local
  // change.
  c.fault(*this);

  // No case commits, so every claim reports false.
  EXPECT_FALSE(engine.claimNextOperation({}));

  std::vector<Row> left = rows();
  ASSERT_EQ(left.size(), c.rowLeft ? 1u : 0u);
  if (c.rowLeft) {
    EXPECT_EQ(left[0].state, "pending");
    EXPECT_EQ(left[0].attempts, c.attempts);
    EXPECT_EQ(left[0].errorCode, c.errorCode);
    EXPECT_EQ(left[0].quotaPaused, c.quotaPaused);
    if (!c.quotaPaused) {
      EXPECT_NEAR(left[0].dueIn, c.dueIn, 5);
    }
  }
  if (*c.diagnostic) {
    auto found = diagnostics(c.diagnostic);
    ASSERT_EQ(found.size(), 1u);
    // Each diagnostic carries the operation it concerns.
    EXPECT_EQ(found[0].fields.count("operationId"), 1u);
  }
  EXPECT_EQ(offlineFlag(), c.offline);
}

// The resolution text written when a change is undone back to the confirmed state.
const char* const kRestored = "restored the last confirmed namespace state";

// A folder G on the service, so the local rename of F to G meets a taken name.
void addSiblingG(SyncEnginePushFixture& f) {
  static_cast<PushOutcome&>(f).tree().addFolder(PushOutcome::kDrive, std::nullopt, "G");
}
// A folder X on the service, so the local create of X meets a taken name.
void addSiblingX(SyncEnginePushFixture& f) {
  static_cast<PushOutcome&>(f).tree().addFolder(PushOutcome::kDrive, std::nullopt, "X");
}
// The next single commands request is answered with this status and an error body.
void failCommands(SyncEnginePushFixture& f, int status) {
  auto& p = static_cast<PushOutcome&>(f);
  p.service().faults().failNext(1, status, R"({"error":{"message":"no"}})", p.commandsPrefix());
}

INSTANTIATE_TEST_SUITE_P(
    Failures, PushOutcome,
    ::testing::Values(
        Case{"RenameConflictRestoresTheConfirmedName", "rename", 0, addSiblingG, false, 0, "", 0,
             false, "Remote conflict reconciled", ""},
        // A refused create is renamed and retried, counted like any failure, so a
        // service that refuses forever meets the attempt limit.
        Case{"CreateConflictCatchesUpAndRenamesForRetry", "createFolder", 0, addSiblingX, true, 1,
             "", 2, false, "Remote conflict reconciled", ""},
        Case{"CreateConflictWhoseCatchUpFailsIsACountedRetry", "createFolder", 0,
             [](SyncEnginePushFixture& f) {
               auto& p = static_cast<PushOutcome&>(f);
               addSiblingX(f);
               // The conflict's catch-up pull is refused with a 500, so reconciliation fails and
               // the create becomes a counted retry.
               p.service().faults().failNext(1, 500, {},
                                             "/api/organizations/org_test/storage/desktop/changes");
             },
             true, 1, "server_500", 2, false, "Conflict reconciliation failed", ""},
        Case{"QuotaOnARenameIsACountedRetry", "rename", 0,
             [](SyncEnginePushFixture& f) { failCommands(f, 402); }, true, 1, "server_402", 2,
             false, "", ""},
        Case{"QuotaOnAFileCreatePausesIt", "createFile", 0,
             [](SyncEnginePushFixture& f) {
               // A file create under an exceeded quota is paused, not counted, and leaves the
               // offline flag at "0".
               static_cast<PushOutcome&>(f).service().model().commands().setQuotaExceeded(true);
             },
             true, 0, "", 0, true, "Storage full \xE2\x80\x94 upload paused", "0"},
        Case{"NoAccessForACreateWaitsFiveMinutesAtAttemptNine", "createFolder", 0,
             [](SyncEnginePushFixture& f) {
               // A view-only Drive answers the create with 403; the attempts are raised to nine
               // and the next try waits 300 seconds.
               static_cast<PushOutcome&>(f).tree().setPermission(PushOutcome::kDrive,
                                                                 DrivePermission::view);
             },
             true, 9, "server_403", 300, false,
             "Accepted local content is waiting for write access", ""},
        Case{"NoAccessRaisesAttemptsPastNineWithoutRollback", "createFolder", 12,
             [](SyncEnginePushFixture& f) { failCommands(f, 403); }, true, 13, "server_403", 300,
             false, "Accepted local content is waiting for write access", ""},
        Case{"NoAccessForARenameRestoresIt", "rename", 0,
             [](SyncEnginePushFixture& f) { failCommands(f, 403); }, false, 0, "", 0, false,
             "A namespace change was rejected after access changed", ""},
        Case{"ADroppedConnectionIsAnUncountedRetry", "rename", 3,
             [](SyncEnginePushFixture& f) {
               auto& p = static_cast<PushOutcome&>(f);
               // The connection is dropped on the next command: the row keeps three attempts and
               // is due again in about eight seconds.
               p.service().faults().dropNext(1, p.commandsPrefix());
             },
             true, 3, "interrupted", 8, false, "", ""},
        Case{"OfflineKeepsTheCountAndSetsTheFlag", "rename", 0,
             [](SyncEnginePushFixture& f) {
               // With the service unreachable the row is retried in about two seconds and the
               // offline flag becomes "1".
               static_cast<PushOutcome&>(f).transport().setUnreachable(true);
             },
             true, 1, "offline", 2, false, "", "1"},
        Case{"ServerErrorsCountUntilTheRollbackAtTen", "rename", 9,
             [](SyncEnginePushFixture& f) { failCommands(f, 500); }, false, 0, "", 0, false,
             "A repeatedly failing change was rolled back", ""},
        Case{"ServerErrorAtTenOnADriveBeingBootstrappedRetries", "rename", 9,
             [](SyncEnginePushFixture& f) {
               failCommands(f, 500);
               // Setting the bootstrap flags to '0' makes the Drive count as being bootstrapped,
               // so the tenth server error retries after 300 seconds instead of rolling back.
               static_cast<PushOutcome&>(f).access().execute(
                   "UPDATE metadata SET value = '0' WHERE key LIKE 'bootstrap:%'");
             },
             true, 10, "server_500", 300, false, "", ""}),
    [](const ::testing::TestParamInfo<Case>& row) { return std::string(row.param.name); });

class SyncEnginePushOutcomeTest : public SyncEnginePushFixture {};

// The service's conflict reason is carried into the diagnostic, and the local name returns to F.
TEST_F(SyncEnginePushOutcomeTest, ARenameConflictPutsTheConfirmedNameBack) {
  const std::string folderId = tree().addFolder(kDrive, std::nullopt, "F").id;
  SyncEngine& engine = startedEngine();
  store_->nodes().renameOrMove(folderId, std::nullopt, "G");
  tree().addFolder(kDrive, std::nullopt, "G");
  makeDue();
  EXPECT_FALSE(engine.claimNextOperation({}));
  EXPECT_EQ(store_->nodes().node(folderId)->name, "F");
  auto found = diagnostics("Remote conflict reconciled");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].fields["resolution"], kRestored);
  EXPECT_EQ(found[0].fields["reason"], "An item with this name already exists.");
}

// A committed push whose connectivity write then fails is still a commit:
// the row the commit removed is neither retried nor rolled back.
TEST_F(SyncEnginePushOutcomeTest, AFailedFlagWriteAfterACommitReportsTheCommit) {
  const std::string folderId = tree().addFolder(kDrive, std::nullopt, "F").id;
  SyncEngine& engine = startedEngine();
  store_->nodes().renameOrMove(folderId, std::nullopt, "G");
  // At nine attempts any failure would be the tenth and roll the rename back; a commit must leave
  // the row gone without a rollback.
  sql().execute("UPDATE pending_operation SET next_attempt_at = 0, attempt_count = 9");
  // Both INSERT and UPDATE triggers are needed because the flag may or may not already have a row.
  for (const char* when : {"INSERT", "UPDATE"}) {
    sql().execute(std::string("CREATE TRIGGER refuse_flag_") + when + " BEFORE " + when +
                  " ON metadata WHEN NEW.key = 'connectivityKnownOffline'\n"
                  "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  }
  EXPECT_TRUE(engine.claimNextOperation({}));
  EXPECT_TRUE(rows().empty());
  EXPECT_EQ(store_->nodes().node(folderId)->name, "G");
  EXPECT_EQ(tree().node(folderId)->name, "G");
  EXPECT_TRUE(diagnostics("A repeatedly failing change was rolled back").empty());
  // The refused flag write is logged once and does not undo the commit.
  EXPECT_EQ(logLinesStartingWith("connectivity_write_failed"), 1u);
}

// The unmount's cancellation is no attempt and no sign of being offline.
TEST_F(SyncEnginePushOutcomeTest, ACancelledPushIsNotCountedAndLeavesTheFlag) {
  const std::string folderId = tree().addFolder(kDrive, std::nullopt, "F").id;
  SyncEngine& engine = startedEngine();
  store_->nodes().renameOrMove(folderId, std::nullopt, "G");
  sql().execute("UPDATE pending_operation SET next_attempt_at = 0, attempt_count = 4");
  std::stop_source unmount;
  // Stop is requested before the claim, as an unmount would.
  unmount.request_stop();
  EXPECT_FALSE(engine.claimNextOperation(unmount.get_token()));
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(rows()[0].attempts, 4);
  EXPECT_EQ(rows()[0].errorCode, "interrupted");
  EXPECT_EQ(offlineFlag(), "");
  // The rename never reached the service.
  EXPECT_EQ(tree().node(folderId)->name, "F");
}

// An upload coordinator stand-in: publishes through the engine's gate and
// creates the file on the service, or throws what it was told to.
class ScriptedUploads : public EngineUploads {
 public:
  ScriptedUploads(service::DriveTree& tree, std::exception_ptr failure)
      : tree_(tree), failure_(std::move(failure)) {}
  StorageNode uploadWholeFile(const PendingOperation& operation, SyncEngine& engine,
                              std::stop_token) override {
    // The scripted failure is thrown before publishing begins, so a refused upload leaves no
    // publishing entry.
    if (failure_) std::rethrow_exception(failure_);
    engine.beginPublishing(operation.id);
    const Json payload = Json::parse(operation.payload);
    // The service assigns its own id, which differs from the local one, so a successful upload
    // produces a remap.
    return tree_.addFile(operation.driveId, std::nullopt, payload.at("name"), "ver_up", 5);
  }
  // Nothing to abort: the scripted upload opens no session.
  void abortSession(const std::string&, const std::string&, std::stop_token) override {}

 private:
  service::DriveTree& tree_;
  std::exception_ptr failure_;
};

TEST_F(SyncEnginePushOutcomeTest, UploadsCommitAndRemapAndARefusedSignedURLIsAnOrdinaryFailure) {
  // The refused run goes first and deletes its row, so the second run starts with an empty queue.
  for (bool refused : {true, false}) {
    SCOPED_TRACE(refused);
    SyncEngine::Options options;
    options.uploads = std::make_shared<ScriptedUploads>(
        tree(), refused ? std::make_exception_ptr(
                              SignedURLError(StorageClientError::server(403, "Forbidden")))
                        : nullptr);
    SyncEngine& engine = startedEngineRecordingRemaps(options);
    StorageNode file =
        store_->nodes().createItem(kDrive, std::nullopt, refused ? "a.txt" : "b.txt",
                                   StorageNodeKind::file, (folder_ / "staged").string());
    // Only an upload marked ready can be claimed.
    store_->staging().markUploadReady(file.id);
    makeDue();
    // The claim hands the upload to a task, so it reports true even when the upload then fails.
    ASSERT_TRUE(engine.claimNextOperation({}));
    // The outcome is written by the upload task, so the test waits for every task to finish.
    ASSERT_TRUE(waitFor([&] { return engine.uploadTasksRunning() == 0; }));
    EXPECT_EQ(engine.publishingCount(), 0u);
    if (refused) {
      ASSERT_EQ(rows().size(), 1u);
      EXPECT_EQ(rows()[0].attempts, 1);
      // A SignedURLError holding a 403 counts as an ordinary failure coded "other", not as missing
      // write access.
      EXPECT_EQ(rows()[0].errorCode, "other");
      EXPECT_EQ(diagnostics("A storage URL refused the upload").size(), 1u);
      EXPECT_TRUE(diagnostics("Accepted local content is waiting for write access").empty());
      sql().execute("DELETE FROM pending_operation");
    } else {
      EXPECT_TRUE(rows().empty());
      ASSERT_EQ(remaps().size(), 1u);
      // The remap goes from the local id to the id the service gave the new file.
      EXPECT_EQ(remaps()[0].first, file.id);
      EXPECT_EQ(store_->nodes().node(remaps()[0].second)->name, "b.txt");
    }
  }
}

// Without a coordinator an upload waits in the queue, and the changes of
// other nodes behind it still go out.
TEST_F(SyncEnginePushOutcomeTest, WithoutUploadsAFileCreateWaitsAndTheQueueBehindItToo) {
  // An engine built without a coordinator never claims an upload; as with a
  // full set of upload tasks, the first free operation is the only
  // candidate, so nothing behind it is claimed either. Nothing is counted.
  SyncEngine& engine = startedEngine();
  // A staged file create, ready to upload, queued ahead of the folder below.
  StorageNode file = store_->nodes().createItem(
      kDrive, std::nullopt, "a.txt", StorageNodeKind::file, (folder_ / "staged").string());
  store_->staging().markUploadReady(file.id);
  store_->nodes().createItem(kDrive, std::nullopt, "Later", StorageNodeKind::folder, std::nullopt);
  makeDue();
  EXPECT_FALSE(engine.claimNextOperation({}));
  ASSERT_EQ(rows().size(), 2u);
  for (const auto& row : rows()) {
    EXPECT_EQ(row.state, "pending");
    EXPECT_EQ(row.attempts, 0);
  }
  // Neither row was ever claimed.
  EXPECT_EQ(sql().queryInt("SELECT SUM(was_claimed) FROM pending_operation"), 0);
}

TEST_F(SyncEnginePushOutcomeTest, ServerErrorsAreCountedUntilTheTenthRollsTheChangeBack) {
  const std::string folderId = tree().addFolder(kDrive, std::nullopt, "F").id;
  SyncEngine& engine = startedEngine();
  store_->nodes().renameOrMove(folderId, std::nullopt, "G");
  // Ten 500 replies: nine counted retries and the tenth that rolls the rename back.
  service_.faults().failNext(10, 500, {}, commandsPrefix());
  for (std::int64_t attempt = 1; attempt <= 9; ++attempt) {
    SCOPED_TRACE(attempt);
    makeDue();
    EXPECT_FALSE(engine.claimNextOperation({}));
    ASSERT_EQ(rows().size(), 1u);
    EXPECT_EQ(rows()[0].attempts, attempt);
    EXPECT_EQ(rows()[0].errorCode, "server_500");
    // Each retry is scheduled after the queue's delay for that attempt number.
    EXPECT_NEAR(rows()[0].dueIn, ReplicaQueue::retryDelaySeconds(attempt), 5);
  }
  makeDue();
  EXPECT_FALSE(engine.claimNextOperation({}));
  EXPECT_TRUE(rows().empty());
  EXPECT_EQ(store_->nodes().node(folderId)->name, "F");
  auto rolledBack = diagnostics("A repeatedly failing change was rolled back");
  ASSERT_EQ(rolledBack.size(), 1u);
  EXPECT_EQ(rolledBack[0].fields["resolution"], kRestored);
  // Nine failed flushes are logged, then one abandonment.
  EXPECT_EQ(logLinesStartingWith("command_flush_failed"), 9u);
  EXPECT_EQ(logLinesStartingWith("command_abandoned"), 1u);
}

// The stand-in stalls longer than the client waits for a silent reply.
TEST_F(SyncEnginePushOutcomeTest, AStallPastTheIdleTimeoutIsAnUncountedRetry) {
  const std::string folderId = tree().addFolder(kDrive, std::nullopt, "F").id;
  // The fixture's engine is started only so the replica mirrors F.
  startedEngine();
  SessionConfiguration configuration;
  configuration.extraCAFile = service_.caFile();
  APIClientOptions options;
  // A one-second timeout, against the five-second stall armed below.
  options.requestTimeout = std::chrono::seconds(1);
  APIClient impatient(service_.baseURL(), credentials_,
                      std::make_shared<HttpSession>(configuration), options);
  // A second engine over the same store uses the impatient client for the push.
  SyncEngine engine(*store_, impatient, kOrg, kDrive);
  store_->nodes().renameOrMove(folderId, std::nullopt, "G");
  sql().execute("UPDATE pending_operation SET next_attempt_at = 0, attempt_count = 2");
  service_.faults().stallNext(1, std::chrono::seconds(5), commandsPrefix());
  EXPECT_FALSE(engine.claimNextOperation({}));
  ASSERT_EQ(rows().size(), 1u);
  // A timeout is not counted: the attempts stay at two and the row is marked interrupted.
  EXPECT_EQ(rows()[0].attempts, 2);
  EXPECT_EQ(rows()[0].errorCode, "interrupted");
  // A timed-out reply is not taken as being offline.
  EXPECT_EQ(offlineFlag(), "");
}

// The stand-in's own conflicts, kind by kind, against one small tree.
TEST_F(SyncEnginePushOutcomeTest, TheStandInRefusesEachKindOfConflictingCommand) {
  const StorageNode a = tree().addFolder(kDrive, std::nullopt, "A");
  const StorageNode b = tree().addFolder(kDrive, a.id, "B");
  const StorageNode trashed = tree().trash(tree().addFolder(kDrive, std::nullopt, "T").id);
  struct Row {
    const char* what;
    PendingOperationKind kind;
    std::string nodeId;
    std::optional<std::int64_t> base;
    std::string payload;
    int status;
  };
  // Every case but the last is refused; "a" meets the existing folder "A", and moving A under its
  // own child B is refused.
  const Row cases[] = {
      {"create under a missing parent",
       PendingOperationKind::createFolder,
       "nod_x",
       {},
       ReplicaNamespace::namePayload("N", "nod_gone"),
       409},
      {"create onto a taken name",
       PendingOperationKind::createFolder,
       "nod_x",
       {},
       ReplicaNamespace::namePayload("a", std::nullopt),
       409},
      {"rename with a stale base", PendingOperationKind::rename, b.id, b.metadataVersion - 1,
       ReplicaNamespace::namePayload("C", a.id), 409},
      {"rename of a missing node",
       PendingOperationKind::rename,
       "nod_gone",
       {},
       ReplicaNamespace::namePayload("C", std::nullopt),
       409},
      {"move into itself", PendingOperationKind::move, a.id, a.metadataVersion,
       ReplicaNamespace::namePayload("A", b.id), 409},
      {"restore of a live node", PendingOperationKind::restore, b.id, b.metadataVersion, "{}", 409},
      {"trash with a stale base", PendingOperationKind::trash, b.id, 1, "{}", 409},
      {"a payload that is no object", PendingOperationKind::rename, b.id, {}, "[]", 400},
      {"restore of a trashed node", PendingOperationKind::restore, trashed.id,
       trashed.metadataVersion, "{}", 200},
  };
  for (const Row& c : cases) {
    SCOPED_TRACE(c.what);
    // The operation is built by hand and handed straight to the service's command handler,
    // bypassing the queue.
    PendingOperation op;
    op.id = makeUUIDString();
    op.idempotencyKey = makeUUIDString();
    op.driveId = kDrive;
    op.nodeId = c.nodeId;
    op.kind = c.kind;
    op.baseMetadataVersion = c.base;
    EXPECT_EQ(service_.model()
                  .commands()
                  .handle(kOrg, desktop_sync::commandEnvelope(op, c.payload))
                  .status,
              c.status);
  }
  // Only the restore of the trashed folder was applied.
  EXPECT_EQ(service_.model().commands().applied().size(), 1u);
}

}  // namespace
}  // namespace varnel::testing_support
