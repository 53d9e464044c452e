// The volume's mount and unmount with the shipped sync engine against the
// local service over HTTPS: the start-up the mount runs is the engine's own,
// and every mount leaves exactly one loop that follows the change feed.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "Shared/Client/APIClient.h"
#include "Varnel_Extension/SyncEngine/DesktopSyncMessages.h"
#include "Varnel_Extension/Volume/SyncEngineDriver.h"
#include "platform/fskit/FSReplyWaiter.h"
#include "tests/Shared/Client/TestCredentialStores.h"
#include "tests/Varnel_Extension/Volume/VolumeTestSupport.h"
#include "tests/service/LocalService.h"

namespace varnel::volume_test {
namespace {

class EngineLifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_.start();
    const service::TokenGrant grant = service_.model().issueTokens();
    credentials_->save({grant.accessToken, grant.refreshToken, Date::now().adding(3600)});
    SessionConfiguration configuration;
    configuration.extraCAFile = service_.caFile();
    APIClientOptions options;
    options.requestTimeout = std::chrono::seconds(10);
    options.tokenRequestTimeout = std::chrono::seconds(10);
    client_ = std::make_unique<APIClient>(service_.baseURL(), credentials_,
                                          std::make_shared<HttpSession>(configuration), options);
    service_.model().driveTree().addDrive(
        {kDrive, kOrganization, "Team Drive", "Team Drive", DrivePermission::edit});
    service_.model().driveTree().addFile(kDrive, std::nullopt, "a.txt", "ver_a", 1);

    VolumeServices services;
    services.makeContentCache = [](const VolumeCacheInputs&) {
      return std::make_shared<FakeCache>();
    };
    services.makeSyncEngine = [this](const VolumeEngineInputs& in) {
      auto engine = std::make_shared<SyncEngineDriver>(*in.store, *client_, in.organizationId,
                                                       in.driveId, in.onNodeRemapped);
      engine_ = engine;
      return engine;
    };
    volume_ = std::make_shared<TarnWorksVolume>(driveDescriptor(), std::move(services));
  }
  void TearDown() override {
    volume_.reset();
    service_.stop();
  }

  int mount() {
    FSReplyWaiter<FSError> waiter;
    volume_->mount({}, waiter.handler());
    auto values = waiter.wait(std::chrono::steady_clock::now() + std::chrono::seconds(60));
    return values ? std::get<0>(*values).code() : waiter.errorCode();
  }
  void unmount() {
    FSReplyWaiter<> waiter;
    volume_->unmount(waiter.handler());
    ASSERT_TRUE(waiter.wait(std::chrono::steady_clock::now() + std::chrono::seconds(60)));
  }
  std::size_t requests(const std::string& path) { return service_.requestCount(path); }
  std::string changesPrefix() {
    return "/api/organizations/" + kOrganization + "/storage/desktop/changes";
  }
  std::string snapshotPrefix() {
    return "/api/organizations/" + kOrganization + "/storage/desktop/snapshot";
  }
  // The loop pulls the change feed every few seconds while it runs.
  bool loopPulls() {
    service_.clearRequests();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (requests(changesPrefix()) == 0) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }
  TarnWorksVolumeTestAccess access() { return TarnWorksVolumeTestAccess(*volume_); }

  TempHome home_;
  service::LocalService service_;
  std::shared_ptr<testing_support::InMemoryCredentialStore> credentials_ =
      std::make_shared<testing_support::InMemoryCredentialStore>();
  std::unique_ptr<APIClient> client_;
  std::shared_ptr<SyncEngineDriver> engine_;
  std::shared_ptr<TarnWorksVolume> volume_;
};

TEST_F(EngineLifecycleTest, AMountBootstrapsOnceAndEveryMountLeavesALoopRunning) {
  ASSERT_EQ(mount(), 0);
  EXPECT_EQ(requests(snapshotPrefix()), 1u);
  EXPECT_GE(requests(changesPrefix()), 1u);
  EXPECT_TRUE(access().store().remote().isBootstrapped(kDrive, kOrganization));
  EXPECT_TRUE(loopPulls());

  // A second mount of the same volume object: the Drive is bootstrapped, so
  // only the feed is read, and the new loop runs in place of the old one.
  service_.clearRequests();
  ASSERT_EQ(mount(), 0);
  EXPECT_EQ(requests(snapshotPrefix()), 0u);
  EXPECT_TRUE(access().hasSyncTask());
  EXPECT_TRUE(loopPulls()) << "no loop follows the change feed after the second mount";

  unmount();
  EXPECT_FALSE(access().hasSyncTask());
  EXPECT_FALSE(engine_->engine().running());
  // Mounted again after an unmount, the loop comes back.
  ASSERT_EQ(mount(), 0);
  EXPECT_TRUE(loopPulls());
  unmount();
}

// The engine's start-up decides what fails a mount; each case mounts the
// same volume again after the one before.
TEST_F(EngineLifecycleTest, StartUpFailuresTable) {
  struct Case {
    const char* name;
    std::string failingPath;  // empty: the Drive has left the list
    bool mounts;
  } cases[] = {
      {"snapshot fails", snapshotPrefix(), false},
      {"usage fails", desktop_sync::usagePath(kOrganization), true},
      {"pull fails", changesPrefix(), false},
      {"Drive no longer listed", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_.faults().reset();
    if (c.failingPath.empty()) {
      service_.model().driveTree().removeDriveFromList(kDrive);
    } else {
      // More failures than any retry of one request would use.
      service_.faults().failNext(50, 500, "", c.failingPath);
    }
    const int reply = mount();
    if (c.mounts) {
      EXPECT_EQ(reply, 0);
    } else {
      EXPECT_NE(reply, 0);
    }
    if (c.failingPath.empty()) {
      EXPECT_EQ(reply, EACCES);
    }
    EXPECT_EQ(access().hasSyncTask(), c.mounts);
    unmount();
  }
}

}  // namespace
}  // namespace varnel::volume_test
