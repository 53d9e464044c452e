#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include "Shared/Base/Date.h"
#include "Shared/Records/StorageSettings.h"
#include "Shared/Replica/SQLiteStatement.h"
#include "Varnel_Extension/Volume/VolumeSettingsProviders.h"
#include "platform/fskit/FSReplyWaiter.h"
#include "tests/Shared/Base/Eventually.h"
#include "tests/Shared/Replica/ReplicaStoreTestAccess.h"
#include "tests/Varnel_Extension/Volume/VolumeTestSupport.h"

namespace varnel::volume_test {
namespace {

using Calls = std::vector<std::string>;

class LifecycleTest : public VolumeFixture {
 protected:
  int mount() {
    FSReplyWaiter<FSError> waiter;
    volume().mount({}, waiter.handler());
    auto values = waiter.wait(std::chrono::steady_clock::now() + std::chrono::seconds(30));
    return values ? std::get<0>(*values).code() : waiter.errorCode();
  }
  void unmount() {
    FSReplyWaiter<> waiter;
    volume().unmount(waiter.handler());
    ASSERT_TRUE(waiter.wait(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
  }
  // The run task records its start on its own thread, after the mount
  // replied.
  bool waitForCall(const std::string& call, long times = 1) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (true) {
      const Calls calls = engine_->calls();
      if (std::count(calls.begin(), calls.end(), call) >= times) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  void markBootstrapped() {
    seeder().remote().beginBootstrap(kDrive, kOrganization);
    seeder().remote().commitBootstrap(kDrive, kOrganization, 7);
  }
};

TEST_F(LifecycleTest, ConstructionWiresTheDrivesFoldersAndServices) {
  const auto container = appGroupContainerURL();
  EXPECT_TRUE(std::filesystem::is_directory(container / "staging" / kDrive));
  EXPECT_TRUE(std::filesystem::is_directory(container / "blocks"));
  EXPECT_EQ(access().stagingRoot(), container / "staging" / kDrive);
  EXPECT_EQ(cacheInputs_.root, container / "blocks");
  EXPECT_EQ(cacheInputs_.driveId, kDrive);
  EXPECT_EQ(cacheInputs_.organizationId, kOrganization);
  EXPECT_EQ(enginesMade_, 0);

  // The root's times carry the construction time's nanoseconds.
  const timespec t = access().rootTimestamp();
  EXPECT_LE(std::abs(static_cast<double>(t.tv_sec) - Date::now().secondsSince1970()), 60.0);
  const FSItemAttributes root = access().rootAttributes();
  EXPECT_EQ(root.modifyTime.tv_nsec, t.tv_nsec);
  EXPECT_EQ(root.birthTime.tv_sec, t.tv_sec);
}

TEST_F(LifecycleTest, StatisticsTable) {
  struct Case {
    const char* name;
    std::optional<std::pair<std::int64_t, std::int64_t>> usage;  // used, limit
    std::uint64_t total, used, available;
  } cases[] = {
      {"no stored usage", std::nullopt, 8'796'093'022'208, 0, 8'796'093'022'208},
      {"within the limit", std::pair{1000, 5000}, 5000, 1000, 4000},
      {"limit 0", std::pair{1000, 0}, 0, 0, 0},
      {"negative limit", std::pair{10, -5}, 0, 0, 0},
      {"used above the limit", std::pair{9000, 5000}, 5000, 5000, 0},
      {"negative used", std::pair{-3, 5000}, 5000, 0, 5000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.usage) seeder().health().setStorageUsage(kOrganization, c.usage->first, c.usage->second);
    const FSStatFSResult r = volume().volumeStatistics();
    EXPECT_EQ(r.fileSystemTypeName, "twstorage");
    EXPECT_EQ(r.blockSize, 4096u);
    EXPECT_EQ(r.ioSize, 1'048'576u);
    EXPECT_EQ(r.totalBytes, c.total);
    EXPECT_EQ(r.usedBytes, c.used);
    EXPECT_EQ(r.availableBytes, c.available);
    EXPECT_EQ(r.freeBytes, c.available);
    EXPECT_EQ(r.totalFiles, 9'223'372'036'854'775'807u);
    EXPECT_EQ(r.freeFiles, 9'223'372'036'854'775'807u);
  }
}

TEST_F(LifecycleTest, SettingsProvidersTable) {
  const std::filesystem::path file = *StorageSettings::fileURL();
  struct Case {
    const char* name;
    std::optional<std::string> contents;
    std::int64_t limit;
    std::optional<std::string> owner;
  } cases[] = {
      {"no file", std::nullopt, 20'000'000'000, std::nullopt},
      {"below the minimum", R"({"cacheLimitBytes":1000,"accountName":"Ada"})", 5'000'000'000,
       "Ada"},
      {"above the maximum", R"({"cacheLimitBytes":1000000000000})", 200'000'000'000, std::nullopt},
      {"within the range", R"({"cacheLimitBytes":7000000000})", 7'000'000'000, std::nullopt},
      {"without the key", R"({"accountName":"Bo"})", 20'000'000'000, "Bo"},
      {"undecodable", "{not json", 20'000'000'000, std::nullopt},
      // A key of the wrong type falls back alone: the name beside it holds.
      {"wrong type", R"({"cacheLimitBytes":"big","accountName":"Cy"})", 20'000'000'000, "Cy"},
      {"wrong type of name", R"({"cacheLimitBytes":7000000000,"accountName":7})", 7'000'000'000,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    std::filesystem::remove(file, ec);
    if (c.contents) std::ofstream(file) << *c.contents;
    EXPECT_EQ(cacheLimitBytesProvider(), c.limit);
    EXPECT_EQ(conflictCopyOwner(), c.owner);
    // The cache reads the same provider through its inputs.
    EXPECT_EQ(cacheInputs_.cacheLimit(), c.limit);
  }
}

// What the start-up does is the engine's (see VolumeEngineLifecycle_test);
// the volume runs it once per mount, then the loop.
TEST_F(LifecycleTest, MountStartsUpThenRunsTheLoop) {
  EXPECT_EQ(mount(), 0);
  ASSERT_TRUE(waitForCall("run"));
  const Calls calls = engine_->calls();
  EXPECT_EQ(calls.front(), "startUp");
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "startUp"), 1);
  EXPECT_TRUE(access().hasSyncTask());
  EXPECT_EQ(enginesMade_, 1);
  EXPECT_EQ(engineInputs_.driveId, kDrive);
  EXPECT_EQ(engineInputs_.organizationId, kOrganization);
  EXPECT_EQ(engineInputs_.contentReader, cache_);
  unmount();
  EXPECT_FALSE(access().hasSyncTask());
  // Unmount clears the flag and awaits the run task's end.
  const Calls after = engine_->calls();
  EXPECT_EQ(std::count(after.begin(), after.end(), "run_ended"), 1);
}

TEST_F(LifecycleTest, AFailedStartUpFailsTheMountWithoutALoop) {
  engine_->failAt("startUp", ETIMEDOUT);
  EXPECT_EQ(mount(), ETIMEDOUT);
  EXPECT_FALSE(access().hasSyncTask());
  const Calls calls = engine_->calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "run"), 0);
  unmount();
}

TEST_F(LifecycleTest, ASecondMountReplacesTheRunTask) {
  markBootstrapped();
  ASSERT_EQ(mount(), 0);
  ASSERT_TRUE(waitForCall("run"));
  ASSERT_EQ(mount(), 0);
  EXPECT_TRUE(access().hasSyncTask());
  EXPECT_EQ(enginesMade_, 1) << "the engine is made once per volume";
  // The first loop ended (flag cleared) before the second began, so the
  // second is a loop and not a run that returned at once.
  ASSERT_TRUE(waitForCall("run", 2));
  unmount();
  EXPECT_FALSE(access().hasSyncTask());
  const Calls calls = engine_->calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "run_ended"), 2);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "run_returned_at_once"), 0);
}

// The start-up removes the staging files nothing references, so the files
// made ahead of creates are gone before it runs and are made again only
// after it; an unmount removes them as well.
TEST_F(LifecycleTest, TheStagingSupplyRunsOnlyBetweenTheStartUpAndTheUnmount) {
  markBootstrapped();
  StagingFileSupply& supply = access().stagingSupply();
  const auto stagingCount = [&] {
    const auto entries = std::filesystem::directory_iterator(access().stagingRoot());
    return static_cast<std::size_t>(std::distance(begin(entries), end(entries)));
  };
  const auto full = [&] { return supply.available() == StagingFileSupply::kCapacity; };
  std::vector<std::size_t> atStartUp;
  engine_->onStartUp([&] { atStartUp.push_back(stagingCount()); });
  EXPECT_FALSE(supply.take().durable) << "nothing is made ahead before a mount";
  ASSERT_EQ(mount(), 0);
  EXPECT_FALSE(supply.take().durable);
  ASSERT_TRUE(testing::eventually(full));

  ASSERT_EQ(mount(), 0);
  EXPECT_EQ(supply.available(), 0u);
  supply.take();
  ASSERT_TRUE(testing::eventually(full));
  unmount();
  EXPECT_EQ(supply.available(), 0u);
  // Only the files the takes made themselves remain.
  EXPECT_EQ(stagingCount(), 3u);
  EXPECT_EQ(atStartUp, (std::vector<std::size_t>{1, 2}));
}

// The first mount's thread may reach its loop only after the second mount
// asked it to stop: it then leaves through its token with the running flag
// set, and the second mount's loop must still run rather than return at once.
TEST_F(LifecycleTest, ALateStartingLoopDoesNotKeepTheNextMountsLoopFromRunning) {
  markBootstrapped();
  engine_->holdNextRunStart();
  ASSERT_EQ(mount(), 0);
  ASSERT_TRUE(waitForCall("run"));
  ASSERT_EQ(mount(), 0);
  ASSERT_TRUE(waitForCall("run", 2));
  unmount();
  const Calls calls = engine_->calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "run_ended"), 2);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "run_returned_at_once"), 0);
}

// A block's temporary copy left by a killed process is removed at mount;
// blocks, other Drives' folders and a copy being written now stay.
TEST_F(LifecycleTest, MountRemovesStaleBlockTemporariesOfItsDrive) {
  namespace fs = std::filesystem;
  const fs::path blocks = appGroupContainerURL() / "blocks";
  const fs::path version = blocks / kDrive / "ver_a";
  const fs::path otherDrive = blocks / "drv_01jf2k3m4n5p6q7r8s9t0v1w2z" / "ver_b";
  fs::create_directories(version);
  fs::create_directories(otherDrive);
  const auto touch = [](const fs::path& path, fs::file_time_type when) {
    std::ofstream(path) << "bytes";
    fs::last_write_time(path, when);
  };
  const auto now = fs::file_time_type::clock::now();
  const auto hourAgo = now - std::chrono::hours(1);
  touch(version / ".5E3F0C4A-1111-4222-8333-944455556666.tmp", hourAgo);
  touch(version / ".0A0B0C0D-1111-4222-8333-944455556666.tmp", hourAgo);
  touch(version / ".7D1E2F3A-1111-4222-8333-944455556666.tmp", now + std::chrono::hours(1));
  touch(version / "0.block", hourAgo);
  touch(version / "notes.tmp", hourAgo);
  touch(otherDrive / ".5E3F0C4A-1111-4222-8333-944455556666.tmp", hourAgo);

  ASSERT_EQ(mount(), 0);
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(version)) {
    left.insert(entry.path().filename().string());
  }
  EXPECT_EQ(left, (std::set<std::string>{".7D1E2F3A-1111-4222-8333-944455556666.tmp", "0.block",
                                         "notes.tmp"}));
  EXPECT_TRUE(fs::exists(otherDrive / ".5E3F0C4A-1111-4222-8333-944455556666.tmp"));
  unmount();
}

// The shipped block cache completes an edit kept in "Unsent Changes" with
// the source bytes it never wrote, from blocks already on disk only: a block
// that is not there is never fetched, and the kept file says it is
// incomplete.
TEST_F(LifecycleTest, AKeptEditIsCompletedFromBlocksOnDiskOnly) {
  namespace fs = std::filesystem;
  VolumeServices services = VolumeServices::production();
  services.makeSyncEngine = [this](const VolumeEngineInputs&) { return engine_; };
  auto shipped = std::make_shared<TarnWorksVolume>(driveDescriptor(), std::move(services));
  ReplicaStore& store = TarnWorksVolumeTestAccess(*shipped).store();
  struct Case {
    const char* id;
    const char* name;
    std::optional<std::string> block;  // the version's block 0 on disk
    const char* keptName;
    std::string kept;
  } cases[] = {
      {"fil_stored", "stored.txt", "0123456789", "stored.txt", "01ab456789"},
      {"fil_missing", "missing.txt", std::nullopt, "missing (incomplete).txt",
       std::string("\0\0ab", 4) + std::string(6, '\0')},
      // A block that ends early serves the bytes it holds, no more.
      {"fil_short", "short.txt", "0123", "short (incomplete).txt", "01ab" + std::string(6, '\0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const std::string id = c.id;
    seed(makeNode(id, c.name, std::nullopt, StorageNodeKind::file, 10));
    if (c.block) {
      const fs::path folder = appGroupContainerURL() / "blocks" / kDrive / ("ver_" + id);
      fs::create_directories(folder);
      std::ofstream(folder / "0.block", std::ios::binary) << *c.block;
    }
    const fs::path staged = TarnWorksVolumeTestAccess(*shipped).stagingRoot() / (id + ".sparse");
    std::ofstream(staged, std::ios::binary) << std::string("\0\0ab", 4) << std::string(6, '\0');
    store.staging().beginWrite(id, staged.string(), "ver_" + id, 10);
    store.staging().markDirty(id, {2, 4});
    std::string operation;
    ReplicaStoreTestAccess(store).forEachRow(
        "SELECT id FROM pending_operation WHERE node_id = ?", {ReplicaStore::Binding::text(id)},
        [&](const SQLiteStatement& row) { operation = row.text(0); });
    ASSERT_FALSE(operation.empty());
    store.connection().transaction(
        [&] { EXPECT_TRUE(store.staging().moveToUnsentChanges(operation, kDrive, id)); });
    std::ifstream in(store.staging().unsentRoot() / c.keptName, std::ios::binary);
    ASSERT_TRUE(in.is_open()) << c.keptName;
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.kept);
  }
}

TEST_F(LifecycleTest, UnmountOfANeverMountedVolumeMakesTheEngineAndStopsIt) {
  unmount();
  EXPECT_EQ(enginesMade_, 1);
  EXPECT_EQ(engine_->calls(), Calls{"stop"});

  FSReplyWaiter<FSError> deactivated;
  volume().deactivate({}, deactivated.handler());
  auto values = deactivated.wait(std::chrono::steady_clock::now() + std::chrono::seconds(30));
  ASSERT_TRUE(values);
  EXPECT_EQ(std::get<0>(*values).code(), 0);

  FSReplyWaiter<FSError> synchronized;
  volume().synchronize(0, synchronized.handler());
  EXPECT_TRUE(synchronized.wait());
  FSReplyWaiter<std::shared_ptr<FSItem>, FSError> activated;
  volume().activate({}, activated.handler());
  auto root = activated.wait();
  ASSERT_TRUE(root);
  EXPECT_EQ(std::get<0>(*root), access().rootItem());
}

TEST_F(LifecycleTest, RemapMovesTheRegisteredItem) {
  std::shared_ptr<VolumeItem> item;
  {
    MutexLock lock(access().itemLock());
    item = access().item("node_old");
  }
  ASSERT_EQ(mount(), 0);
  engineInputs_.onNodeRemapped("node_old", "node_new");
  EXPECT_EQ(item->storedNodeId(), "node_new");
  EXPECT_EQ(access().registeredItem("node_new"), item);
  EXPECT_EQ(access().registeredItem("node_old"), nullptr);
  unmount();
  // The callback holds the volume weakly.
  auto callback = engineInputs_.onNodeRemapped;
  std::weak_ptr<TarnWorksVolume> weak = volume_;
  volume_.reset();
  // The unmount's task lets go of the volume just after it replied.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!weak.expired() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(weak.expired());
  callback("node_new", "node_newer");
  EXPECT_EQ(item->storedNodeId(), "node_new");
}

}  // namespace
}  // namespace varnel::volume_test
