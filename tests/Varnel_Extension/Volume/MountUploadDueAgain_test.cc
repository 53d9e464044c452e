// An upload whose retry falls due while its finished task is still listed,
// made deterministic with the engine's sync points, through a real mount of
// the Drive volume with the shipped sync engine and upload coordinator
// against the local service. The mount runs in a process of its own: a
// deadlocked engine cannot be unwound, so that process is left, never
// joined, and the test's own process stays free to report it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "Shared/Client/APIClient.h"
#include "Shared/Replica/ReplicaStore.h"
#include "Shared/Support/SyncPoint.h"
#include "Varnel_Extension/BlockCache/NetworkReadActivity.h"
#include "Varnel_Extension/Uploads/UploadCoordinator.h"
#include "Varnel_Extension/Volume/SyncEngineDriver.h"
#include "platform/fskit/InProcessMount.h"
#include "tests/Shared/Client/TestCredentialStores.h"
#include "tests/Shared/Replica/ReplicaStoreTestAccess.h"
#include "tests/Varnel_Extension/Volume/MountPushSupport.h"
#include "tests/Varnel_Extension/Volume/OpenCloseShim.h"
#include "tests/Varnel_Extension/Volume/StepWatchdog.h"
#include "tests/Varnel_Extension/Volume/VolumeTestSupport.h"
#include "tests/service/LocalService.h"

namespace varnel::volume_test::mount_upload_due_again_test {
namespace {

// What a step through the mount may take: none waits for the service.
constexpr std::chrono::seconds kDueAgainStepBound{15};
// What the whole run in its own process may take before it counts as hung.
constexpr std::chrono::seconds kRunBound{150};

// Ends the mount's process with what its checks found. No destructor runs:
// one of a deadlocked engine would wait for ever.
[[noreturn]] void endRun() {
  std::fflush(nullptr);
  std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
}

bool writeNewFile(const fs::path& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (fd < 0) return false;
  const bool written =
      ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  return ::close(fd) == 0 && written;
}

// The interleaving, driven from the engine's sync points: the first upload
// task, its flush over (the upload failed, a retry is queued), stays listed
// until released; meanwhile its operation is made due and the loop runs a
// pass over the queue.
class DueAgainWhileListed {
 public:
  explicit DueAgainWhileListed(fs::path replica) : replica_(std::move(replica)) {
    SyncPoint& points = SyncPoint::instance();
    points.setCallback("SyncEngine::UploadTaskStarted", [this] { ++tasksStarted_; });
    points.setCallback("SyncEngine::UploadTaskFlushed", [this] { holdFirstTask(); });
    points.setCallback("SyncEngine::PassStarted", [this] {
      std::lock_guard lock(mu_);
      if (due_) passAfterDue_ = true;
    });
    points.setCallback("SyncEngine::OperationClaimed", [this] {
      std::lock_guard lock(mu_);
      if (due_ && !released_) claimedWhileListed_ = true;
      changed_.notify_all();
    });
    points.setCallback("SyncEngine::IdleSleepStarted", [this] {
      std::lock_guard lock(mu_);
      if (passAfterDue_) passedOver_ = true;
      changed_.notify_all();
    });
  }
  ~DueAgainWhileListed() { SyncPoint::instance().clearAll(); }

  // Until a pass of the loop that began with the operation due has claimed
  // it or gone to sleep without it; false when none came.
  bool waitForPass() {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(60),
                             [&] { return claimedWhileListed_ || passedOver_; });
  }
  bool claimedWhileListed() {
    std::lock_guard lock(mu_);
    return claimedWhileListed_;
  }
  bool firstUploadFailed() {
    std::lock_guard lock(mu_);
    return firstUploadFailed_;
  }
  int tasksStarted() const { return tasksStarted_; }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  void holdFirstTask() {
    if (held_.exchange(true)) return;
    {
      // The failed upload's retry falls due now, not after its backoff.
      ReplicaStore replica(replica_);
      ReplicaStoreTestAccess access(replica);
      const bool queued = access.queryInt(
                              "SELECT COUNT(*) FROM pending_operation\n"
                              "WHERE kind = 'createFile' AND state = 'pending'") == 1;
      access.execute("UPDATE pending_operation SET next_attempt_at = 0 WHERE state = 'pending'",
                     {});
      std::lock_guard lock(mu_);
      firstUploadFailed_ = queued;
      due_ = true;
    }
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, std::chrono::seconds(120), [&] { return released_; });
  }

  const fs::path replica_;
  std::atomic<bool> held_{false};
  std::atomic<int> tasksStarted_{0};
  std::mutex mu_;
  std::condition_variable changed_;
  bool firstUploadFailed_ = false;
  bool due_ = false;
  bool passAfterDue_ = false;
  bool passedOver_ = false;
  bool claimedWhileListed_ = false;
  bool released_ = false;
};

// The whole run, in the mount's own process; never returns.
[[noreturn]] void runMounted(const fs::path& container, const fs::path& mountPoint) {
  service::LocalService service;
  service.start();
  const service::TokenGrant grant = service.model().issueTokens();
  auto credentials = std::make_shared<testing_support::InMemoryCredentialStore>();
  credentials->save({grant.accessToken, grant.refreshToken, Date::now().adding(3600)});
  SessionConfiguration configuration;
  configuration.extraCAFile = service.caFile();
  auto session = std::make_shared<HttpSession>(configuration);
  APIClientOptions clientOptions;
  clientOptions.requestTimeout = std::chrono::seconds(10);
  clientOptions.tokenRequestTimeout = std::chrono::seconds(10);
  APIClient client(service.baseURL(), credentials, session, clientOptions);
  service.model().driveTree().addDrive(
      {kDrive, kOrganization, "Team Drive", "Team Drive", DrivePermission::edit});

  DueAgainWhileListed race(container / "replica.sqlite");
  VolumeServices services;
  services.makeContentCache = [](const VolumeCacheInputs&) {
    return std::make_shared<FakeCache>();
  };
  services.makeSyncEngine = [&](const VolumeEngineInputs& in) {
    SyncEngine::Options options;
    options.uploads = std::make_shared<UploadCoordinator>(
        client, *in.store, in.organizationId, in.contentReader, NetworkReadActivity::shared(),
        session, UploadCoordinator::Options{});
    return std::make_shared<SyncEngineDriver>(*in.store, client, in.organizationId, in.driveId,
                                              in.onNodeRemapped, std::move(options));
  };
  auto volume = std::make_shared<TarnWorksVolume>(driveDescriptor(), std::move(services));
  FuseSessionOptions options;
  options.subtype = "twstorage";
  options.entryTimeout = 0;
  options.attrTimeout = 0;
  options.pendingReplyTimeout = std::chrono::seconds(10);
  InProcessMount mount(std::make_shared<OpenCloseShim>(volume), mountPoint.string(), options);
  StepWatchdog watch(mountPoint, ::getpid(), kDueAgainStepBound);
  auto step = [&](const std::string& what, const std::function<void()>& body) {
    if (watch.run(what, body)) return;
    ADD_FAILURE() << what << " did not come back within " << kDueAgainStepBound.count()
                  << " s: the mount stopped answering";
    endRun();
  };

  // The first upload meets a reset connection: a retry is queued.
  service.faults().dropNext(1, "/api/organizations/" + kOrganization + "/storage/uploads");
  step("first.bin written", [&] { EXPECT_TRUE(writeNewFile(mountPoint / "first.bin", "first")); });
  if (!race.waitForPass()) {
    ADD_FAILURE() << "no pass of the loop came with the upload due again";
    endRun();
  }
  EXPECT_TRUE(race.firstUploadFailed()) << "the first upload did not leave a retry";
  EXPECT_FALSE(race.claimedWhileListed()) << "claimed again while its task was still listed";
  EXPECT_EQ(race.tasksStarted(), 1) << "a second task for the same operation";

  // The mount answers at once: a lookup, a create and its close (which wakes
  // the engine), a listing.
  step("a lookup of first.bin", [&] {
    struct stat st {};
    EXPECT_EQ(::stat((mountPoint / "first.bin").c_str(), &st), 0);
  });
  step("second.bin written",
       [&] { EXPECT_TRUE(writeNewFile(mountPoint / "second.bin", "second")); });
  step("a lookup of second.bin", [&] {
    struct stat st {};
    EXPECT_EQ(::stat((mountPoint / "second.bin").c_str(), &st), 0);
  });
  if (!watch.listRoot()) {
    ADD_FAILURE() << "the root could not be listed: the mount stopped answering";
    endRun();
  }

  // Released, the task ends and the operation is claimed again: both files
  // reach the service.
  race.release();
  service::DriveTree& tree = service.model().driveTree();
  EXPECT_TRUE(waitFor([&] {
    return serviceNode(tree, kDrive, {"first.bin"}).has_value() &&
           serviceNode(tree, kDrive, {"second.bin"}).has_value();
  })) << "the files did not reach the service";
  mount.unmount();
  endRun();
}

TEST(MountUploadDueAgain, AnUploadDueWhileItsTaskIsListedGetsNoSecondTaskAndTheMountAnswers) {
  TempHome home;
  const fs::path container = home.path() / "data" / appGroupIdentifier();
  const fs::path mountPoint = home.path() / "Drive";
  fs::create_directories(mountPoint);
  MountGuard guard{mountPoint.string()};
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::fflush(nullptr);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Mounts only once the backstop below has looked at the bare folder.
    char byte = 0;
    ::close(go[1]);
    if (::read(go[0], &byte, 1) != 1) std::_Exit(2);
    runMounted(container, mountPoint);
  }
  ::close(go[0]);

  // The backstop: a run that never ends has its stacks printed and is killed.
  StepWatchdog watch(mountPoint, child, kRunBound);
  const char byte = 1;
  EXPECT_EQ(::write(go[1], &byte, 1), 1);
  ::close(go[1]);
  int status = -1;
  const bool ended = watch.run("the mounted run", [&] {
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  });
  ASSERT_TRUE(ended) << "the mounted run hung";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the mounted run failed (its output is above)";
}

}  // namespace
}  // namespace varnel::volume_test::mount_upload_due_again_test
