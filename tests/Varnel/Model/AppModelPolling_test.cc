// The polling loop on a clock the test moves: pass spacing, the periodic
// extension check and reconciliation, and the credential file driving
// sign-in and sign-out between passes.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <functional>
#include <future>

#include "Shared/Support/SyncPoint.h"
#include "tests/Varnel/Model/AppModelFixture.h"

namespace varnel {
namespace {

using namespace std::chrono_literals;
using testing_support::AppModelFixture;

class AppModelPollingTest : public AppModelFixture {
 protected:
  void TearDown() override {
    SyncPoint::instance().clearAll();
    AppModelFixture::TearDown();
  }

  void startPolling() {
    AppModel& m = model();
    passes_ = std::make_unique<QSignalSpy>(&m, &AppModel::pollingPassEnded);
    m.start(m.pollLoop());
    ASSERT_TRUE(pump([&] { return m.launchChecked() && passes_->count() == 1; }));
  }
  // Moves the clock to the next pass and waits for it to end.
  void nextPass() {
    const qsizetype before = passes_->count();
    ASSERT_EQ(clock_->pendingWaits(), 1u);
    clock_->advance(AppModel::kPollInterval);
    ASSERT_TRUE(pump([&] { return passes_->count() == before + 1; })) << "the pass did not end";
  }
  // The same, then waits for the loads the pass started.
  void nextPassAndItsLoads() {
    nextPass();
    ASSERT_TRUE(pump([&] { return model().activeOperations() == 0; })) << "a load did not end";
  }
  // The readiness checks the loop runs are counted by the check itself,
  // reconciliations where they start (on the GUI thread).
  using AppModelFixture::makeModel;
  AppModel& makeModel() {
    AppModel::Environment e = environment();
    e.checkExtension = [checks = checks_] {
      *checks += 1;
      return ExtensionRegistration{};
    };
    return AppModelFixture::makeModel(std::move(e));
  }
  void countChecksAndReconciliations() {
    SyncPoint::instance().setCallback("AppModel::reconcileMounts", [this] { ++reconciliations_; });
  }
  std::size_t extensionChecks() const { return static_cast<std::size_t>(checks_->load()); }
  std::size_t reconciliations() const { return reconciliations_; }

  void seedTwoOrganizations() {
    service::ServiceModel& s = service().model();
    s.accountDirectory().addOrganization("org_a", "Alpha");
    s.accountDirectory().addOrganization("org_b", "Beta");
    s.driveTree().addDrive({"drv_1", "org_a", "Design", "Design", DrivePermission::edit});
    s.driveTree().addDrive({"drv_2", "org_b", "Legal", "Legal", DrivePermission::view});
  }

  std::unique_ptr<QSignalSpy> passes_;
  std::shared_ptr<std::atomic<int>> checks_ = std::make_shared<std::atomic<int>>(0);
  std::size_t reconciliations_ = 0;
};

TEST_F(AppModelPollingTest, EveryFifteenthPassChecksTheExtensionAndReconcilesOnceLoaded) {
  countChecksAndReconciliations();
  makeModel();
  startPolling();
  EXPECT_EQ(extensionChecks(), 1u) << "the first pass checks the extension";
  for (int pass = 1; pass <= 14; ++pass) nextPass();
  EXPECT_EQ(extensionChecks(), 1u) << "the first pass does not count towards the fifteen";
  nextPass();
  EXPECT_EQ(passes_->back().at(0).toLongLong(), 15);
  EXPECT_EQ(extensionChecks(), 2u);
  // No Drive list yet: every mounted volume would look unauthorized.
  EXPECT_EQ(reconciliations(), 0u);

  model().setDrivesLoaded(true);
  for (int pass = 16; pass <= 30; ++pass) nextPass();
  EXPECT_EQ(extensionChecks(), 3u);
  EXPECT_EQ(reconciliations(), 1u);
}

TEST_F(AppModelPollingTest, PassesNeverOverlapAndTheWaitStartsAfterAPass) {
  makeModel();
  startPolling();

  // Hold the next pass inside its replica read.
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> reads{0};
  SyncPoint::instance().setCallback("AppModel::readReplicaState", [&] {
    if (reads++ == 0) {
      entered.set_value();
      released.wait();
    }
  });
  clock_->advance(AppModel::kPollInterval);
  std::future<void> inRead = entered.get_future();
  ASSERT_TRUE(pump([&] { return inRead.wait_for(0ms) == std::future_status::ready; }));

  // Time runs on while the pass is stuck: no second pass starts.
  clock_->advance(10s);
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  EXPECT_EQ(clock_->pendingWaits(), 0u);
  EXPECT_EQ(passes_->count(), 1);
  EXPECT_EQ(reads.load(), 1);

  release.set_value();
  ASSERT_TRUE(pump([&] { return passes_->count() == 2; }));
  EXPECT_EQ(clock_->pendingWaits(), 1u);
  // The wait is a full interval from the end of the slow pass.
  clock_->advance(AppModel::kPollInterval - 1ms);
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  EXPECT_EQ(passes_->count(), 2);
  clock_->advance(1ms);
  ASSERT_TRUE(pump([&] { return passes_->count() == 3; }));
}

TEST_F(AppModelPollingTest, CredentialFileAppearingAndDisappearing) {
  seedTwoOrganizations();
  AppModel& m = makeModel();
  startPolling();
  EXPECT_FALSE(m.hasCredentials());

  storeCredentials();
  nextPass();
  EXPECT_TRUE(m.hasCredentials());
  EXPECT_TRUE(m.drivesLoaded());
  EXPECT_EQ(m.drives().size(), 2u);
  EXPECT_EQ(logged("shared_account_signed_in"), 1u);

  // A token refresh rewrites the file: presence is unchanged, nothing happens.
  storeCredentials();
  service().clearRequests();
  nextPass();
  EXPECT_EQ(logged("shared_account_signed_in"), 1u);
  EXPECT_EQ(service().requestCount("/api/"), 0u);

  // Volumes still mounted when the file goes; unmounting is not available
  // in this build, so both stay listed and the account is cleared anyway.
  m.setConnectedMounts({{"drv_1", "Design"}});
  m.setConnectedProxyMounts({{"drv_1", "Design (Proxies)"}});
  m.mutateRevocationUnmountAttemptedDriveIds(
      [](std::set<std::string>& ids) { ids.insert("drv_2"); });
  std::filesystem::remove(container_ / "auth.json");
  nextPass();
  EXPECT_FALSE(m.hasCredentials());
  EXPECT_TRUE(m.drives().empty());
  EXPECT_FALSE(m.drivesLoaded());
  EXPECT_FALSE(m.account());
  EXPECT_TRUE(m.organizationIds().empty());
  EXPECT_FALSE(m.storageUsedBytes());
  EXPECT_TRUE(m.revocationUnmountAttemptedDriveIds().empty());
  EXPECT_EQ(m.connectedMounts().size(), 1u);
  EXPECT_EQ(m.connectedProxyMounts().size(), 1u);
  // Proxies volumes are attempted before Drive volumes, and the sign-out is
  // logged after both.
  const std::vector<std::string> lines = logLines();
  std::vector<std::string> order;
  for (const std::string& line : lines) {
    if (line.find("shared_account_sign_out_unmount_failed proxies=true") != std::string::npos) {
      order.push_back("proxies");
    } else if (line.find("shared_account_sign_out_unmount_failed") != std::string::npos) {
      order.push_back("drive");
    } else if (line.find("shared_account_signed_out") != std::string::npos) {
      order.push_back("signed out");
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"proxies", "drive", "signed out"}));
}

TEST_F(AppModelPollingTest, AnInteractiveSignInSuspendsTheComparison) {
  seedTwoOrganizations();
  AppModel& m = makeModel();
  startPolling();
  m.setSigningIn(true);
  storeCredentials();
  nextPass();
  EXPECT_FALSE(m.hasCredentials());
  m.setSigningIn(false);
  nextPass();
  EXPECT_TRUE(m.hasCredentials());
}

// Credentials the service refuses are not retried on every pass while the
// file still holds them.
TEST_F(AppModelPollingTest, RefusedCredentialsAreHeldUntilTheFileChanges) {
  seedTwoOrganizations();
  storeCredentials();
  service().faults().failNext(1000, 401, "", "/api/organizations");
  AppModel& m = makeModel();
  startPolling();
  EXPECT_FALSE(m.hasCredentials());
  EXPECT_TRUE(m.credentialsRejected());
  EXPECT_EQ(logged("shared_account_signed_in"), 1u);
  const std::size_t refused = service().requestCount("/api/organizations");

  // Within the first backoff (30 s): no new attempt.
  for (int pass = 1; pass < 15; ++pass) nextPass();
  EXPECT_EQ(service().requestCount("/api/organizations"), refused);
  EXPECT_EQ(logged("shared_account_signed_in"), 1u);
  EXPECT_TRUE(m.credentialsRejected());

  // After it: one attempt, then a doubled wait.
  nextPass();
  EXPECT_GT(service().requestCount("/api/organizations"), refused);
  EXPECT_EQ(logged("shared_account_signed_in"), 2u);
  const std::size_t second = service().requestCount("/api/organizations");
  for (int pass = 1; pass <= 16; ++pass) nextPass();
  EXPECT_EQ(service().requestCount("/api/organizations"), second) << "the wait doubled to 60 s";

  // New credentials in the file are tried at the next pass.
  service().faults().reset();
  storeCredentials();
  nextPass();
  EXPECT_TRUE(m.hasCredentials());
  EXPECT_TRUE(m.drivesLoaded());
  EXPECT_FALSE(m.credentialsRejected());
}

// A Drive-list load that did not reach the service is loaded again by the
// loop alone, ever more seldom but at least every 30 s, until it succeeds.
TEST_F(AppModelPollingTest, ALoadThatFoundTheServiceDownIsRetriedOnItsOwnUntilItLoads) {
  seedTwoOrganizations();
  storeCredentials();
  service().refuseConnections();
  AppModel& m = makeModel();
  startPolling();
  ASSERT_TRUE(m.hasCredentials());
  ASSERT_FALSE(m.drivesLoaded());
  ASSERT_TRUE(m.refreshAlert());
  EXPECT_EQ(m.refreshAlert()->title, "Can't reach Varnel");

  // The attempts, by the loop's clock: each failure doubles the wait from
  // 2 s, up to 30 s.
  std::vector<std::int64_t> attempts = {0};
  for (std::int64_t pass = 1; pass <= 45; ++pass) {
    const std::size_t before = logged("drive_refresh_failed");
    nextPassAndItsLoads();
    if (logged("drive_refresh_failed") > before) attempts.push_back(pass * 2);
  }
  EXPECT_EQ(attempts, (std::vector<std::int64_t>{0, 2, 6, 14, 30, 60, 90}));
  EXPECT_FALSE(m.drivesLoaded());

  // The service is back: the next attempt loads the list and ends the
  // retries.
  service().acceptConnections();
  for (int pass = 0; pass < 15 && !m.drivesLoaded(); ++pass) nextPassAndItsLoads();
  EXPECT_TRUE(m.drivesLoaded());
  EXPECT_EQ(m.drives().size(), 2u);
  EXPECT_FALSE(m.refreshAlert());
  const std::size_t loads = service().requestCount("/api/organizations");
  for (int pass = 0; pass < 20; ++pass) nextPassAndItsLoads();
  EXPECT_EQ(service().requestCount("/api/organizations"), loads);
}

// Only a load that did not reach the service is retried: a dropped
// connection is, an answer that refuses the request is left to the user.
TEST_F(AppModelPollingTest, OnlyALoadThatDidNotReachTheServiceIsRetried) {
  struct Case {
    const char* name;
    std::function<void(service::FaultSwitches&)> fault;
    std::string alertTitle;
    bool retried;
  };
  const std::vector<Case> cases = {
      {"dropped", [](service::FaultSwitches& f) { f.dropNext(1, "/api/organizations"); },
       "The connection is too slow right now", true},
      {"server error",
       [](service::FaultSwitches& f) { f.failNext(1, 500, "", "/api/organizations"); },
       "Varnel couldn't complete that", false},
  };
  seedTwoOrganizations();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service().faults().reset();
    storeCredentials();
    c.fault(service().faults());
    clock_ = std::make_shared<testing_support::ManualClock>();
    AppModel& m = makeModel();
    startPolling();
    ASSERT_TRUE(m.refreshAlert());
    EXPECT_EQ(m.refreshAlert()->title, c.alertTitle);
    for (int pass = 0; pass < 20; ++pass) nextPassAndItsLoads();
    EXPECT_EQ(m.drivesLoaded(), c.retried);
    EXPECT_EQ(!m.refreshAlert(), c.retried);
    model_.reset();
  }
}

TEST_F(AppModelPollingTest, AReleasedModelEndsItsLoopQuietly) {
  makeModel();
  startPolling();
  nextPass();
  model_.reset();
  clock_->advance(AppModel::kPollInterval * 3);
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  EXPECT_EQ(passes_->count(), 2);
}

}  // namespace
}  // namespace varnel
