// Tick outcomes: backoff and pull health, connectivity, revocation, and the
// run loop's stop.
#include <future>

#include "Shared/Records/StorageClientError.h"
#include "tests/Varnel_Extension/SyncEngine/SyncEngineFixture.h"

namespace varnel::testing_support {
namespace {

// Every test here starts from a Drive seeded with ten nodes; most build and start their own
// engine.
class SyncEngineHealthTest : public SyncEngineFixture {
 protected:
  void SetUp() override {
    SyncEngineFixture::SetUp();
    seedNodes(kDrive, 10);
  }

  // A started engine whose loop, run by `loop`, is in an hour-long idle sleep.
  SyncEngine& engineAsleep(std::jthread& loop) {
    SyncEngine::Options options;
    options.idleSleep = std::chrono::hours(1);
    SyncEngine& engine = makeEngine(options);
    engine.startUp();
    // Registered before the thread starts, so the first arrival at the sleep point cannot be
    // missed.
    PointReached sleeping("SyncEngine::IdleSleepStarted");
    loop = std::jthread([&engine](std::stop_token stop) { engine.run(stop); });
    EXPECT_TRUE(sleeping.wait());
    return engine;
  }

  // Reads "" when the key was never written, letting tests tell "never recorded" apart from "0".
  std::string offlineFlag() {
    return metadata(std::string(metadata_keys::kConnectivityKnownOffline)).value_or("");
  }
};

TEST(SyncEngineBackoffTest, DelaysDoubleFromTwoSecondsAndStopAtFiveMinutesWithoutOverflow) {
  // The delay is 2^n seconds clamped to [2, 300]: n of 0 or below gives 2, n = 8 gives 256, n = 9
  // would give 512 and is capped at 300, and INT64_MAX must not overflow on its way to 300.
  const std::pair<std::int64_t, double> cases[] = {
      {0, 2},    {1, 2},    {2, 4},      {3, 8},           {8, 256}, {9, 300},
      {63, 300}, {64, 300}, {1000, 300}, {INT64_MAX, 300}, {-5, 2}};
  for (auto [n, seconds] : cases) {
    SCOPED_TRACE(n);
    EXPECT_EQ(SyncEngine::backoffSeconds(n), seconds);
  }
}

TEST_F(SyncEngineHealthTest, ServerErrorsBackOffWithDiagnosticsAtFirstAndEveryThirtiethAndRecover) {
  SyncEngine& engine = makeEngine();
  engine.startUp();
  // Thirty-five failing change pulls; each tick fails one, and advancing the clock by the expected
  // delay makes the next tick due at once.
  service_.faults().failNext(35, 500, R"({"error":{"message":"down"}})", changesPrefix());
  for (std::int64_t n = 1; n <= 35; ++n) {
    SCOPED_TRACE(n);
    engine.tick();
    // For example, n = 3 gives 8 seconds, and every n from 9 onward gives 300.
    const double expected = std::min(std::pow(2.0, static_cast<double>(n)), 300.0);
    EXPECT_EQ(engine.consecutivePullFailures(), n);
    EXPECT_DOUBLE_EQ(engine.nextPullAttempt().secondsSince(clock()), expected);
    EXPECT_EQ(store_->health().pullHealth(kDrive)->attemptCount, n);
    advanceClock(expected);
  }
  // Diagnostics are written only at the first failure and at the thirtieth, not at each one.
  auto first = diagnostics("Change pull failed");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].fields["attempts"], "1");
  auto still = diagnostics("Change pull is still failing");
  ASSERT_EQ(still.size(), 1u);
  EXPECT_EQ(still[0].fields["attempts"], "30");
  EXPECT_EQ(store_->health().pullHealth(kDrive)->reason, SyncPullFailureReason::serverError);
  // A server error proves the service is reachable, so the offline flag is written as "0".
  EXPECT_EQ(offlineFlag(), "0");

  // The 36th tick finds the fault queue empty, so the pull succeeds and clears the count, the
  // backoff time, the health row and the failure record.
  engine.tick();
  EXPECT_EQ(engine.consecutivePullFailures(), 0);
  EXPECT_EQ(engine.nextPullAttempt(), SyncEngine::kDistantPast);
  EXPECT_FALSE(store_->health().pullHealth(kDrive).has_value());
  EXPECT_EQ(diagnostics("Change pull recovered").size(), 1u);
  EXPECT_EQ(store_->health().lastSuccessfulPull(kDrive), clock());
}

TEST_F(SyncEngineHealthTest, FailureReasonsFollowTheError) {
  // Decoding errors and invalid responses map to the same reason; conflicts and non-client errors
  // fall to other.
  const std::pair<std::exception_ptr, SyncPullFailureReason> cases[] = {
      {std::make_exception_ptr(DecodingError("x")), SyncPullFailureReason::invalidResponse},
      {std::make_exception_ptr(StorageClientError::server(503, "")),
       SyncPullFailureReason::serverError},
      {std::make_exception_ptr(StorageClientError::unauthorized()),
       SyncPullFailureReason::authentication},
      {std::make_exception_ptr(StorageClientError::invalidResponse()),
       SyncPullFailureReason::invalidResponse},
      {std::make_exception_ptr(StorageClientError::conflict("")), SyncPullFailureReason::other},
      {std::make_exception_ptr(std::runtime_error("replica")), SyncPullFailureReason::other},
  };
  for (const auto& [error, reason] : cases) {
    EXPECT_EQ(SyncEngine::pullFailureReason(error), reason);
  }
}

TEST_F(SyncEngineHealthTest, UnreachableServiceSetsKnownOfflineUntilTheNextGoodPass) {
  SyncEngine& engine = makeEngine();
  engine.startUp();
  transport_->setUnreachable(true);
  std::stop_source cancelled;
  cancelled.request_stop();
  // A tick with a token already stopped writes no flag at all.
  engine.tick(cancelled.get_token());
  EXPECT_EQ(offlineFlag(), "") << "a pass cut short by a stop says nothing about the network";
  // An unreachable service sets the offline flag but counts no pull failure and schedules no
  // backoff.
  engine.tick();
  EXPECT_EQ(offlineFlag(), "1");
  EXPECT_FALSE(store_->health().pullHealth(kDrive).has_value());
  EXPECT_EQ(engine.consecutivePullFailures(), 0);
  EXPECT_EQ(engine.nextPullAttempt(), SyncEngine::kDistantPast);

  transport_->setUnreachable(false);
  engine.tick();
  EXPECT_EQ(offlineFlag(), "0");
}

TEST_F(SyncEngineHealthTest, InterruptedPullRecordsNothing) {
  SyncEngine& engine = makeEngine();
  engine.startUp();
  // The first change request throws an interrupted error instead of being sent.
  transport_->failOn("/storage/desktop/changes", 1,
                     std::make_exception_ptr(StorageClientError::interrupted()));
  engine.tick();
  // An interrupted pull leaves no health record and is only logged.
  EXPECT_FALSE(store_->health().pullHealth(kDrive).has_value());
  EXPECT_EQ(logLinesStartingWith("pull_interrupted"), 1u);
}

// A replica that refuses the flag after a good pull keeps the pull a success.
TEST_F(SyncEngineHealthTest, FailedConnectivityWriteAfterAGoodPullIsLoggedNotCounted) {
  SyncEngine& engine = makeEngine();
  engine.startUp();
  // The trigger aborts only the insert of the connectivity key, so the pull itself writes its
  // other state normally.
  sql().execute(
      "CREATE TRIGGER refuse_flag BEFORE INSERT ON metadata "
      "WHEN NEW.key = 'connectivityKnownOffline' BEGIN SELECT RAISE(ABORT, 'refused'); END");
  engine.tick();
  EXPECT_FALSE(store_->health().pullHealth(kDrive).has_value());
  EXPECT_EQ(engine.consecutivePullFailures(), 0);
  EXPECT_EQ(store_->health().lastSuccessfulPull(kDrive), clock());
  EXPECT_EQ(logLinesStartingWith("connectivity_write_failed"), 1u);
}

// A replica that refuses the offline flag during an outage: the tick still
// counts no failure, and the flag it could not keep is logged.
TEST_F(SyncEngineHealthTest, FailedOfflineFlagWriteIsLoggedNotCounted) {
  SyncEngine& engine = makeEngine();
  engine.startUp();
  for (const char* when : {"INSERT", "UPDATE"}) {
    // Both triggers refuse only the value '1', so the flag can still be written as "0" while "1"
    // never lands.
    sql().execute(std::string("CREATE TRIGGER refuse_offline_") + when + " BEFORE " + when +
                  " ON metadata WHEN NEW.key = 'connectivityKnownOffline' AND NEW.value = '1'\n"
                  "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  }
  transport_->setUnreachable(true);
  engine.tick();
  EXPECT_NE(offlineFlag(), "1");
  EXPECT_FALSE(store_->health().pullHealth(kDrive).has_value());
  EXPECT_EQ(engine.consecutivePullFailures(), 0);
  EXPECT_EQ(logLinesStartingWith("connectivity_write_failed"), 1u);
}

// Each way of losing the Drive ends a running loop on its own.
TEST_F(SyncEngineHealthTest, ForbiddenMissingOrUnlistedDriveIsRevokedAndEndsTheLoop) {
  struct Case {
    const char* name;
    int status;  // 0: the Drive leaves the list
  };
  // Status 0 stands for the Drive being taken off the list rather than a failing change request.
  for (const Case c : {Case{"403", 403}, Case{"404", 404}, Case{"unlisted", 0}}) {
    SCOPED_TRACE(c.name);
    // Clearing both tables makes each case start with no revoked flag and no earlier diagnostic,
    // so the counts below are per case.
    sql().execute("DELETE FROM diagnostic");
    sql().execute("DELETE FROM metadata");
    SyncEngine& engine = makeEngine();
    engine.startUp();
    ASSERT_EQ(metadata(metadata_keys::revoked(kDrive)), "0");
    // Sixty-one seconds puts the loop's permission refresh outside the pacing window seen below,
    // where a second call 30 seconds later sends no request.
    advanceClock(61);  // the loop's tick refreshes the permission again
    if (c.status) {
      service_.faults().failNext(1, c.status, "", changesPrefix());
    } else {
      tree().removeDriveFromList(kDrive);
    }
    // run() without a token must end by itself once the Drive is revoked; the 60-second wait
    // catches a loop that keeps going.
    auto done = std::async(std::launch::async, [&engine] { engine.run(); });
    ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_FALSE(engine.running());
    EXPECT_EQ(metadata(metadata_keys::revoked(kDrive)), "1");
    // Revocation also leaves the permission at view, removes the bootstrap mark and every live
    // node.
    EXPECT_EQ(metadata(metadata_keys::permission(kDrive)), "view");
    EXPECT_FALSE(store_->remote().isBootstrapped(kDrive, kOrg));
    EXPECT_EQ(liveNodes(), 0);
    auto revoked = diagnostics("Drive access was revoked");
    ASSERT_EQ(revoked.size(), 1u);
    EXPECT_EQ(revoked[0].category, "access");
    if (c.status) {
      // Only the HTTP cases record a status field, and those leave no pull-health record; the
      // unlisted case records no fields.
      EXPECT_EQ(revoked[0].fields["status"], std::to_string(c.status));
      EXPECT_FALSE(store_->health().pullHealth(kDrive).has_value());
    } else {
      EXPECT_TRUE(revoked[0].fields.empty());
    }
  }
}

TEST_F(SyncEngineHealthTest, StopEndsTheIdleSleepPromptly) {
  for (bool byToken : {false, true}) {
    SCOPED_TRACE(byToken ? "stop token" : "stop()");
    std::jthread loop;
    SyncEngine& engine = engineAsleep(loop);
    if (byToken) {
      loop.request_stop();
    } else {
      engine.stop();
    }
    loop.join();  // an hour-long sleep that ignored the stop would time the test out
    // After join, running() is false after stop() but stays true after a token stop.
    EXPECT_EQ(engine.running(), byToken);
  }
}

TEST_F(SyncEngineHealthTest, SecondRunReturnsAtOnceWhileTheFirstLoops) {
  std::jthread loop;
  SyncEngine& engine = engineAsleep(loop);
  // A second call sees the first loop running and returns without looping.
  engine.run();  // returns at once
  EXPECT_TRUE(engine.running());
  engine.stop();
  loop.join();
}

// The host application clears a stall; the backing-off loop, woken early,
// resets its backoff and pulls at once.
TEST_F(SyncEngineHealthTest, StallClearedElsewhereEndsTheBackoffOnTheNextPass) {
  SyncEngine::Options options;
  options.idleSleep = std::chrono::hours(1);
  SyncEngine& engine = makeEngine(options);
  engine.startUp();
  // One failed tick leaves a backoff of 2 seconds; the clock stays fixed, so the sleeping loop
  // cannot reach the next attempt time on its own.
  service_.faults().failNext(1, 500, "", changesPrefix());
  engine.tick();
  ASSERT_EQ(engine.consecutivePullFailures(), 1);
  const std::size_t pulls = service_.requestCount(changesPrefix());

  std::jthread loop;
  {
    // Scoped so its callback is cleared before the second watcher registers the same sync point
    // name.
    PointReached sleeping("SyncEngine::IdleSleepStarted");
    loop = std::jthread([&engine](std::stop_token stop) { engine.run(stop); });
    ASSERT_TRUE(sleeping.wait());
  }
  EXPECT_EQ(service_.requestCount(changesPrefix()), pulls) << "still backing off";
  EXPECT_EQ(engine.consecutivePullFailures(), 1);

  // Clearing the failure record from outside the engine is what lets the woken loop drop its
  // backoff.
  store_->connection().transaction([&] { store_->health().clearPullFailure(kDrive); });
  {
    PointReached sleepingAgain("SyncEngine::IdleSleepStarted");
    // Wakes the loop early; it pulls once, resets its count and backoff, and sleeps again.
    engine.cutIdleSleepShort();
    ASSERT_TRUE(sleepingAgain.wait());
  }
  EXPECT_EQ(service_.requestCount(changesPrefix()), pulls + 1);
  EXPECT_EQ(engine.consecutivePullFailures(), 0);
  EXPECT_EQ(engine.nextPullAttempt(), SyncEngine::kDistantPast);
  engine.stop();
  loop.join();
}

TEST_F(SyncEngineHealthTest, PermissionRefreshPacingDowngradeAndUsage) {
  SyncEngine& engine = makeEngine();
  engine.refreshPermission(false);
  advanceClock(30);
  // Thirty seconds after the first refresh, an unforced refresh sends no request; a forced one
  // always does.
  engine.refreshPermission(false);
  EXPECT_EQ(service_.requestCount("/api/organizations/org_test/storage/desktop/drives"), 1u);
  engine.refreshPermission(true);
  EXPECT_EQ(service_.requestCount("/api/organizations/org_test/storage/desktop/drives"), 2u);

  tree().setPermission(kDrive, DrivePermission::view);
  // Two refreshes at view-only record the downgrade diagnostic and log line only once.
  engine.refreshPermission(true);
  engine.refreshPermission(true);
  EXPECT_EQ(metadata(metadata_keys::permission(kDrive)), "view");
  EXPECT_EQ(diagnostics("Drive permission changed to view-only").size(), 1u);
  EXPECT_EQ(logLinesStartingWith("drive_permission_downgraded"), 1u);

  // A negative used-bytes figure is stored as "0", while the limit is kept as given.
  tree().setUsage(kOrg, {-7, 1000});
  engine.refreshUsage(true);
  EXPECT_EQ(metadata(metadata_keys::storageUsedBytes(kOrg)), "0");
  EXPECT_EQ(metadata(metadata_keys::storageLimitBytes(kOrg)), "1000");
}

}  // namespace
}  // namespace varnel::testing_support
