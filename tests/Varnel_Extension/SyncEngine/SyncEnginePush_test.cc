// The push of queued namespace changes to the stand-in: exact envelopes,
// commits with identifier remaps, idempotent replays, the claim's rules and
// lease, and the retry delays.
#include "Shared/Records/StorageClientError.h"
#include "Varnel_Extension/SyncEngine/DesktopSyncMessages.h"
#include "tests/Varnel_Extension/SyncEngine/SyncEnginePushFixture.h"

namespace varnel::testing_support {
namespace {

using B = ReplicaBinding;

// Adds no members; it gives the TEST_F cases a suite name over the fixture's engine, store,
// transport, service and SQL helpers.
class SyncEnginePushTest : public SyncEnginePushFixture {};

// The expected delay is 2^attempt seconds, capped at 300: attempt 8 gives 256, and attempt 9 would
// give 512, so it is cut to 300. Negative attempts give 1 second, like attempt 0. Attempts of 63
// or more, up to INT64_MAX, must still give 300 rather than an overflowed shift.
TEST(SyncEngineRetryDelay, DoublesFromOneSecondAndStopsAtFiveMinutesWithoutOverflow) {
  const std::pair<std::int64_t, double> cases[] = {
      {-3, 1},   {0, 1},    {1, 2},    {2, 4},      {8, 256},        {9, 300},
      {62, 300}, {63, 300}, {64, 300}, {1000, 300}, {INT64_MAX, 300}};
  for (auto [attempt, seconds] : cases) {
    SCOPED_TRACE(attempt);
    EXPECT_EQ(ReplicaQueue::retryDelaySeconds(attempt), seconds);
  }
}

TEST_F(SyncEnginePushTest, NamespaceChangesReachTheServiceInOrderWithExactEnvelopesAndRemaps) {
  SyncEngine& engine = startedEngineRecordingRemaps();
  // A folder renamed before its create is sent goes out under its current
  // name; its child is created under the folder's service identifier.
  StorageNode folder = store_->nodes().createItem(kDrive, std::nullopt, "Draft",
                                                  StorageNodeKind::folder, std::nullopt);
  StorageNode child =
      store_->nodes().createItem(kDrive, folder.id, "Inner", StorageNodeKind::folder, std::nullopt);
  store_->nodes().renameOrMove(folder.id, std::nullopt, "Final");
  makeDue();
  // Only two operations go out, not three: the rename made before the folder's create was sent
  // travels inside that create's payload as the name "Final".
  ASSERT_EQ(drain(engine), 2);

  std::vector<Json> sent = applied();
  ASSERT_EQ(sent.size(), 2u);
  const Json& first = sent[0];
  // The envelope must carry exactly eight top-level keys, so adding a field to it breaks this
  // test.
  EXPECT_EQ(first.size(), 8u) << first.dump();
  EXPECT_EQ(first.at("kind"), "createFolder");
  EXPECT_EQ(first.at("nodeId"), folder.id);
  EXPECT_EQ(first.at("driveId"), kDrive);
  // A create has no earlier metadata or content version, so both bases are null.
  EXPECT_TRUE(first.at("baseMetadataVersion").is_null());
  EXPECT_TRUE(first.at("baseContentVersionId").is_null());
  EXPECT_EQ(payloadOf(first), (Json{{"name", "Final"}, {"parentId", nullptr}}));

  // Each remap pairs an optimistic identifier with the service's identifier, in commit order. The
  // folder's pair must come first, because the child's create names the folder's service
  // identifier as its parent.
  auto remapped = remaps();
  ASSERT_EQ(remapped.size(), 2u);
  EXPECT_EQ(remapped[0].first, folder.id);
  const std::string folderId = remapped[0].second;
  EXPECT_EQ(payloadOf(sent[1]).at("parentId"), folderId);
  EXPECT_EQ(remapped[1].first, child.id);
  const std::string childId = remapped[1].second;

  // The replica holds the service's identifiers and no optimistic ones.
  EXPECT_FALSE(store_->nodes().node(folder.id).has_value());
  ASSERT_TRUE(store_->nodes().node(folderId).has_value());
  EXPECT_EQ(store_->nodes().node(folderId)->name, "Final");
  EXPECT_EQ(store_->nodes().node(childId)->parentId, folderId);
  // After every push has succeeded, the queue holds no rows and the offline flag reads "0".
  EXPECT_TRUE(rows().empty());
  EXPECT_EQ(offlineFlag(), "0");

  // Rename, move, trash and restore of committed nodes carry their bases.
  store_->nodes().renameOrMove(childId, folderId, "Renamed");
  // The first call keeps the parent and changes only the name, so it goes out as a rename. This
  // one keeps the name and moves the node to the root, so it goes out as a move.
  store_->nodes().renameOrMove(childId, std::nullopt, "Renamed");
  store_->nodes().removeNode(childId);
  makeDue();
  ASSERT_EQ(drain(engine), 3);
  // The restore row is written directly. Its base is the metadata version read after the trash
  // committed, and next_attempt_at 0 makes it due at once.
  const std::int64_t trashedVersion = store_->nodes().anyNode(childId)->metadataVersion;
  sql().execute(
      "INSERT INTO pending_operation(id, idempotency_key, drive_id, node_id, kind, payload,\n"
      "  base_metadata_version, created_at, next_attempt_at)\n"
      "VALUES('op_restore', 'key_restore', ?, ?, 'restore', '{}', ?, 1, 0)",
      {B::text(kDrive), B::text(childId), B::int64(trashedVersion)});
  ASSERT_EQ(drain(engine), 1);

  sent = applied();
  ASSERT_EQ(sent.size(), 6u);
  const char* kinds[] = {"rename", "move", "trash", "restore"};
  // The two creates are followed by rename, move, trash and restore, in queue order, all naming
  // the child's service identifier.
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(kinds[i]);
    EXPECT_EQ(sent[2 + i].at("kind"), kinds[i]);
    EXPECT_EQ(sent[2 + i].at("nodeId"), childId);
    EXPECT_TRUE(sent[2 + i].at("baseMetadataVersion").is_number_integer());
  }
  EXPECT_EQ(payloadOf(sent[2]), (Json{{"name", "Renamed"}, {"parentId", folderId}}));
  EXPECT_EQ(payloadOf(sent[3]), (Json{{"name", "Renamed"}, {"parentId", nullptr}}));
  EXPECT_EQ(payloadOf(sent[4]), Json::object());
  // tree() reads the service's side. The node ends up at the root, under its new name, and not
  // deleted, because the restore undid the trash.
  std::optional<StorageNode> remote = tree().node(childId);
  ASSERT_TRUE(remote.has_value());
  EXPECT_EQ(remote->name, "Renamed");
  EXPECT_EQ(remote->parentId, std::nullopt);
  EXPECT_FALSE(remote->deleted);
  EXPECT_TRUE(rows().empty());
}

TEST_F(SyncEnginePushTest, AReplayedCommandIsAnsweredAsTheFirstAndAppliedOnce) {
  SyncEngine& engine = startedEngine();
  StorageNode folder = store_->nodes().createItem(kDrive, std::nullopt, "Once",
                                                  StorageNodeKind::folder, std::nullopt);
  makeDue();
  // The operation is captured before the push so its idempotency key can be checked on the retried
  // row and replayed to the service.
  const PendingOperation op = store_->queue().dueOperations(kDrive, Date::now()).at(0);
  // A lost connection is retried under the same key, uncounted past one.
  transport_->failOn("/storage/desktop/commands", 1,
                     std::make_exception_ptr(StorageClientError::interrupted()));
  // A failed push makes the claim return false and leaves the row queued with its error code.
  EXPECT_FALSE(engine.claimNextOperation({}));
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(rows()[0].idempotencyKey, op.idempotencyKey);
  EXPECT_EQ(rows()[0].attempts, 1);
  EXPECT_EQ(rows()[0].errorCode, "interrupted");

  // An earlier attempt reached the service, whose answer was lost.
  service::DesktopCommands& commands = service_.model().commands();
  // The same envelope is sent straight to the service model under the same key. This acts as an
  // attempt whose response never reached the engine.
  const service::DesktopCommands::Answer first = commands.handle(
      kOrg, desktop_sync::commandEnvelope(op, ReplicaNamespace::namePayload("Once", std::nullopt)));
  ASSERT_EQ(first.status, 200);
  const std::string serviceId = Json::parse(first.body).at("node").at("id");
  makeDue();
  // The engine's retry receives the stored answer. The command is applied once and answered twice,
  // the service holds a single node, and the replica swaps the optimistic identifier for the
  // service's.
  EXPECT_TRUE(engine.claimNextOperation({}));
  EXPECT_EQ(commands.appliedCount(op.idempotencyKey), 1);
  EXPECT_EQ(commands.answeredCount(op.idempotencyKey), 2);
  EXPECT_EQ(tree().nodes(kDrive).size(), 1u);
  EXPECT_FALSE(store_->nodes().node(folder.id).has_value());
  EXPECT_EQ(store_->nodes().node(serviceId)->name, "Once");
}

TEST_F(SyncEnginePushTest, AnExpiredLeaseMakesTheRowClaimableAgainButAHeldOneStays) {
  SyncEngine& engine = startedEngine();
  StorageNode a =
      store_->nodes().createItem(kDrive, std::nullopt, "A", StorageNodeKind::folder, std::nullopt);
  makeDue();
  // The outcome of an earlier push could not be written: the row is still
  // in flight, its lease not yet over.
  sql().execute("UPDATE pending_operation SET state = 'in_flight', next_attempt_at = ?",
                {B::real(Date::now().secondsSince1970() + 100)});
  // For an in-flight row, next_attempt_at acts as the lease end. While it lies 100 seconds ahead,
  // the row cannot be claimed.
  EXPECT_FALSE(engine.claimNextOperation({}));
  EXPECT_EQ(rows().at(0).state, "in_flight");
  // Once the lease end is a second in the past, the in-flight row is claimable again. It is
  // pushed, and its row and optimistic node disappear.
  sql().execute("UPDATE pending_operation SET next_attempt_at = ?",
                {B::real(Date::now().secondsSince1970() - 1)});
  EXPECT_TRUE(engine.claimNextOperation({}));
  EXPECT_TRUE(rows().empty());
  EXPECT_FALSE(store_->nodes().node(a.id).has_value());

  // The store leaves alone a row that the caller still holds.
  store_->nodes().createItem(kDrive, std::nullopt, "B", StorageNodeKind::folder, std::nullopt);
  // The lease is long over, so only the held set passed to the claim keeps this row from being
  // taken.
  sql().execute("UPDATE pending_operation SET state = 'in_flight', next_attempt_at = 0");
  const std::string held = rows().at(0).id;
  // The arguments are the drive, the current time, the new lease end, the identifiers the caller
  // still holds, and a decision callback. The call returns nullopt when no row qualifies.
  auto claimed = store_->queue().claimDueOperation(
      kDrive, Date::now(), Date::now().adding(300), {held},
      [](const PendingOperation&) { return ReplicaQueue::ClaimDecision::claim; });
  EXPECT_FALSE(claimed.has_value());
  EXPECT_EQ(rows().at(0).state, "in_flight");

  // Nor is a held row claimed when its retry fell due before its push was
  // over: the claim goes on to the next free one.
  sql().execute("UPDATE pending_operation SET state = 'pending'");
  store_->nodes().createItem(kDrive, std::nullopt, "C", StorageNodeKind::folder, std::nullopt);
  makeDue();
  claimed = store_->queue().claimDueOperation(
      kDrive, Date::now(), Date::now().adding(300), {held},
      [](const PendingOperation&) { return ReplicaQueue::ClaimDecision::claim; });
  ASSERT_TRUE(claimed.has_value());
  EXPECT_NE(claimed->id, held);
  // The held row is skipped, not modified: it keeps its place and its pending state.
  EXPECT_EQ(rows().at(0).id, held);
  EXPECT_EQ(rows().at(0).state, "pending");
}

TEST_F(SyncEnginePushTest, TheClaimLeasesForFiveMinutesAndMarksTheRowClaimed) {
  startedEngine();
  store_->nodes().createItem(kDrive, std::nullopt, "A", StorageNodeKind::folder, std::nullopt);
  makeDue();
  const Date now = Date::now();
  auto claimed = store_->queue().claimDueOperation(
      kDrive, now, now.adding(SyncEngine::kLeaseSeconds), {},
      [](const PendingOperation&) { return ReplicaQueue::ClaimDecision::claim; });
  ASSERT_TRUE(claimed.has_value());
  // A first claim reports zero attempts; the claim itself does not add one.
  EXPECT_EQ(claimed->attemptCount, 0);
  EXPECT_EQ(sql().queryInt("SELECT was_claimed FROM pending_operation"), 1);
  EXPECT_EQ(rows().at(0).state, "in_flight");
  EXPECT_NEAR(rows().at(0).dueIn, 300, 5);
}

TEST_F(SyncEnginePushTest, AFailingClaimTransactionClaimsNothingAndChangesNoRow) {
  SyncEngine& engine = startedEngine();
  store_->nodes().createItem(kDrive, std::nullopt, "A", StorageNodeKind::folder, std::nullopt);
  makeDue();
  // Arming a statement failure inside the claim must roll the whole claim back. The row stays
  // pending, was_claimed stays 0, and nothing reaches the service.
  sql().failStatement(3);
  EXPECT_FALSE(engine.claimNextOperation({}));
  EXPECT_EQ(rows().at(0).state, "pending");
  EXPECT_EQ(sql().queryInt("SELECT was_claimed FROM pending_operation"), 0);
  EXPECT_TRUE(applied().empty());
}

// The mount may still hold a folder's optimistic identifier when its create
// commits: changes made through it land on the node the service named.
TEST_F(SyncEnginePushTest, ChangesNamingACommittedCreateByItsOldIdentifierLandOnTheNewOne) {
  // The remap record is the only way this test learns the service identifier of the committed
  // folder.
  SyncEngine& engine = startedEngineRecordingRemaps();
  const StorageNode folder = store_->nodes().createItem(kDrive, std::nullopt, "Made",
                                                        StorageNodeKind::folder, std::nullopt);
  makeDue();
  ASSERT_TRUE(engine.claimNextOperation({}));
  ASSERT_EQ(remaps().size(), 1u);
  const std::string serviceId = remaps()[0].second;

  const StorageNode child =
      store_->nodes().createItem(kDrive, folder.id, "inner", StorageNodeKind::folder, std::nullopt);
  // A create under the folder's old identifier comes back already parented to the service
  // identifier. The rename through the old identifier below likewise changes the service-named
  // node.
  EXPECT_EQ(child.parentId, serviceId);
  store_->nodes().renameOrMove(folder.id, std::nullopt, "Renamed");
  EXPECT_EQ(store_->nodes().node(serviceId)->name, "Renamed");
  store_->nodes().removeNode(child.id);
  makeDue();
  // The number drained is not checked. The empty queue and the service's node name show that the
  // rename landed on the service identifier.
  drain(engine);
  EXPECT_TRUE(rows().empty());
  EXPECT_EQ(tree().node(serviceId)->name, "Renamed");
}

}  // namespace
}  // namespace varnel::testing_support
