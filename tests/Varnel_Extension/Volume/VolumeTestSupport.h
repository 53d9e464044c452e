/*
 * Sets up each volume test against real files in a throwaway home directory. VolumeFixture's first
 * member, TempHome, points HOME and XDG_DATA_HOME at a fresh directory before SetUp builds a
 * TarnWorksVolume. The volume's service factories record their inputs and hand back the fixture's
 * shared FakeEngine and FakeCache, so tests can inspect what the volume passed and drive the
 * engine's steps. A second ReplicaStore on replica.sqlite in the container seeds nodes and checks
 * rows. The free helpers build nodes and descriptors, and the wrapper methods turn the volume's
 * reply callbacks into return values.
 */
#pragma once

// A Drive volume over a real replica file in a private app-group container,
// with test doubles of the sync engine and the block cache.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Shared/Base/Error.h"
#include "Shared/Replica/ReplicaStore.h"
#include "Shared/Support/AppGroupContainer.h"
#include "Varnel_Extension/Volume/TarnWorksVolume.h"
#include "Varnel_Extension/Volume/VolumeServices.h"
#include "tests/Varnel_Extension/Volume/RunningFlag.h"
#include "tests/Varnel_Extension/Volume/TarnWorksVolumeTestAccess.h"

namespace varnel::volume_test {

inline const std::string kDrive = "drv_01jf2k3m4n5p6q7r8s9t0v1w2x";
inline const std::string kOrganization = "org_01jf2k3m4n5p6q7r8s9t0v1w2y";

// Creates a unique temporary directory and points HOME and XDG_DATA_HOME at it, overwriting any
// earlier values. The data subfolder is only named here, not created.
class TempHome {
 public:
  TempHome() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "varnel-volume-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in the buffer in place, so pattern holds the created path
    // afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
    ::setenv("HOME", path_.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (path_ / "data").c_str(), 1);
  }
  ~TempHome() {
    // Errors are ignored, so a failed removal never throws from the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Records every call in order; each step may be told to fail. Its loop keeps
// the real engine's running-flag rules.
class FakeEngine final : public VolumeSyncEngine {
 public:
  // Its own lock, apart from the record's, as the engine's operations lock
  // apart from its state: a loop that ends during an isolated body can
  // still record its end.
  void isolated(const std::function<void()>& body) override {
    std::lock_guard<std::recursive_mutex> lock(isolation_);
    body();
  }
  // Records the step first; when failAt matches, step throws and the hook never runs. The hook is
  // copied under mu_ and called after the lock is released.
  void startUp() override {
    step("startUp");
    std::function<void()> hook;
    {
      std::lock_guard<std::recursive_mutex> lock(mu_);
      hook = onStartUp_;
    }
    if (hook) hook();
  }
  // The exchange clears the hold, so only one run waits for its stop request. Whether
  // runUntilStopped returns true decides which of the two end records is written.
  void run(std::stop_token stop) override {
    step("run");
    if (holdNextRunStart_.exchange(false)) running_.awaitStopRequest(stop);
    step(running_.runUntilStopped(stop) ? "run_ended" : "run_returned_at_once");
  }
  // Records "stop" and then clears the running flag, so an unmount of a volume never mounted shows
  // exactly {"stop"}.
  void stop() override {
    step("stop");
    running_.clear();
  }

  // Returns a copy, so callers can scan it while the run thread keeps appending.
  std::vector<std::string> calls() const {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    return calls_;
  }
  // The next run, once recorded, sets its flag only when its stop token is
  // requested: the thread that starts late, after the mount that replaces it.
  void holdNextRunStart() { holdNextRunStart_ = true; }
  // Runs `hook` in every later start-up, where the real one cleans up.
  void onStartUp(std::function<void()> hook) {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    onStartUp_ = std::move(hook);
  }
  // Only one failing name is kept; a later call replaces it. Matching is by prefix, so
  // failAt("run", e) would also fail "run_ended" and "run_returned_at_once".
  void failAt(std::string name, int code) {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    failing_ = std::move(name);
    failCode_ = code;
  }

 private:
  // Appends before throwing, so a failed step still appears in calls().
  void step(const std::string& name) {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    calls_.push_back(name);
    if (!failing_.empty() && name.starts_with(failing_))
      throw PosixError(failCode_, "test failure");
  }

  std::recursive_mutex isolation_;
  // Mutable so the const calls() can lock it, and recursive so a hook running on the same thread
  // may take it again.
  mutable std::recursive_mutex mu_;
  RunningFlag running_;
  // Atomic because the test thread sets it while the run thread reads and clears it.
  std::atomic<bool> holdNextRunStart_{false};
  std::vector<std::string> calls_;
  std::function<void()> onStartUp_;
  std::string failing_;
  int failCode_ = 0;
};

// Serves version bytes from memory.
class FakeCache final : public VolumeContentCache {
 public:
  using VolumeContentCache::read;
  // Returns empty for a negative offset, a non-positive length, or an offset at or past the end.
  // Otherwise it returns a slice of fileSize copies of the version id's last character ('x' when
  // the id is empty); substr clamps to the end. For example, "ver_fil_report" with size 5000,
  // offset 4990 and length 100 gives ten 't'.
  std::string read(const std::string& versionId, std::int64_t fileSize, std::int64_t offset,
                   std::int64_t length, bool) override {
    if (offset < 0 || length <= 0 || offset >= fileSize) return {};
    std::string all(static_cast<std::size_t>(fileSize), versionId.empty() ? 'x' : versionId.back());
    return all.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
  }
};

// Runs a shell command; its output and error output, and its exit status
// (-1 when it did not exit) in `status` when given.
inline std::string runCommand(const std::string& command, int* status = nullptr) {
  std::string output;
  // Appends 2>&1 so error output is captured too. If popen fails, the result is empty and status
  // is left unchanged.
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  const int rc = ::pclose(pipe);
  // An exit through a signal, where WIFEXITED is false, is reported as -1.
  if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return output;
}

// Only files get a content version ("ver_" plus the id) and a size; folders leave both unset. The
// fixed times (created 1000.75, updated 2000.5) keep reported timestamps predictable.
inline StorageNode makeNode(std::string id, std::string name,
                            std::optional<std::string> parent = std::nullopt,
                            StorageNodeKind kind = StorageNodeKind::file, std::int64_t size = 10) {
  StorageNode n;
  n.id = std::move(id);
  n.driveId = kDrive;
  n.parentId = std::move(parent);
  n.kind = kind;
  n.name = std::move(name);
  n.metadataVersion = 1;
  if (kind == StorageNodeKind::file) {
    n.contentVersionId = "ver_" + n.id;
    n.sizeBytes = size;
  }
  n.createdAt = Date::fromSecondsSince1970(1000.75);
  n.updatedAt = Date::fromSecondsSince1970(2000.5);
  return n;
}

inline StorageNode makeFolder(std::string id, std::string name,
                              std::optional<std::string> parent = std::nullopt) {
  return makeNode(std::move(id), std::move(name), std::move(parent), StorageNodeKind::folder);
}

// Defaults to edit permission; passing nullopt gives a descriptor with no permission.
inline MountDescriptor driveDescriptor(
    std::optional<DrivePermission> permission = DrivePermission::edit) {
  MountDescriptor d;
  d.driveId = kDrive;
  d.organizationId = kOrganization;
  d.mountName = "Team Drive";
  d.permission = permission;
  return d;
}

// Collects the entries of one page, refusing entries beyond `capacity`.
class TestPacker final : public FSDirectoryEntryPacker {
 public:
  struct Entry {
    std::string name;
    FSItemType type;
    FSItemIdentifier id;
    FSDirectoryCookie nextCookie;
    std::optional<FSItemAttributes> attributes;
    std::shared_ptr<FSItem> item;
  };
  explicit TestPacker(std::size_t capacity = 1000) : capacity_(capacity) {}
  // Refuses an entry once capacity entries are held and does not store it. With capacity 2, the
  // third call returns false and entries keeps two. Attributes are copied only when the pointer is
  // non-null.
  bool packEntry(const FSFileName& name, FSItemType type, FSItemIdentifier id,
                 FSDirectoryCookie nextCookie, const FSItemAttributes* attributes,
                 std::shared_ptr<FSItem> item) override {
    if (entries.size() >= capacity_) return false;
    entries.push_back({name.data(), type, id, nextCookie,
                       attributes ? std::optional(*attributes) : std::nullopt, std::move(item)});
    return true;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const Entry& e : entries) out.push_back(e.name);
    return out;
  }
  std::vector<Entry> entries;

 private:
  std::size_t capacity_;
};

// A fresh container per test, a volume built over it, and a second replica
// connection for seeding and checking.
class VolumeFixture : public ::testing::Test {
 protected:
  void SetUp() override { makeVolume(driveDescriptor()); }

  // Each factory captures this. The cache factory stores its inputs and returns cache_. The engine
  // factory counts its calls in enginesMade_ and returns the same engine_ every time. The seeding
  // connection is opened only once, so a second makeVolume reuses it.
  void makeVolume(const MountDescriptor& descriptor) {
    VolumeServices services;
    services.makeContentCache = [this](const VolumeCacheInputs& inputs) {
      cacheInputs_ = inputs;
      return cache_;
    };
    services.makeSyncEngine = [this](const VolumeEngineInputs& inputs) {
      ++enginesMade_;
      engineInputs_ = inputs;
      return engine_;
    };
    volume_ = std::make_shared<TarnWorksVolume>(descriptor, std::move(services));
    if (!seeder_)
      seeder_ = std::make_unique<ReplicaStore>(appGroupContainerURL() / "replica.sqlite");
  }

  // Writes the same node to both the confirmed and the current node tables in one transaction.
  void seed(const StorageNode& n) {
    seeder_->connection().transaction([&] {
      seeder_->nodes().upsertNode(n, ReplicaNamespace::NodeTable::confirmedNode,
                                  ReplicaNamespace::UpsertCondition::always);
      seeder_->nodes().upsertNode(n, ReplicaNamespace::NodeTable::node,
                                  ReplicaNamespace::UpsertCondition::always);
    });
  }

  TarnWorksVolume& volume() { return *volume_; }
  TarnWorksVolumeTestAccess access() { return TarnWorksVolumeTestAccess(*volume_); }

  // The calling-thread operations, with their replies as values (error 0
  // when none).
  std::pair<std::optional<FSItemAttributes>, int> getAttributes(std::shared_ptr<FSItem> item) {
    // The handlers capture out by reference, so these wrappers rely on the reply arriving before
    // the call returns; an error of -1 means no reply came.
    std::pair<std::optional<FSItemAttributes>, int> out{std::nullopt, -1};
    volume_->getAttributes({}, std::move(item),
                           FSAttributesReply(
                               [&](auto a, FSError e) {
                                 out = {a, e.code()};
                               },
                               [&](int code) {
                                 out = {std::nullopt, code};
                               }));
    return out;
  }
  struct Lookup {
    std::shared_ptr<VolumeItem> item;
    std::string name;
    int error = -1;
  };
  Lookup lookup(std::shared_ptr<FSItem> directory, const std::string& name) {
    Lookup out;
    volume_->lookupItem(
        FSFileName(name), std::move(directory),
        FSItemAndNameReply(
            [&](std::shared_ptr<FSItem> item, std::optional<FSFileName> n, FSError e) {
              // The cast gives null when the returned item is not a VolumeItem.
              out.item = std::dynamic_pointer_cast<VolumeItem>(item);
              out.name = n ? n->data() : "";
              out.error = e.code();
            },
            [&](int code) { out.error = code; }));
    return out;
  }
  std::pair<FSDirectoryVerifier, int> enumerate(std::shared_ptr<FSItem> directory,
                                                FSDirectoryCookie cookie,
                                                FSDirectoryVerifier verifier, bool withAttributes,
                                                std::shared_ptr<TestPacker> packer) {
    std::pair<FSDirectoryVerifier, int> out{0, -1};
    std::optional<FSItemGetAttributesRequest> request;
    // An attributes request is passed only when withAttributes is set; otherwise it stays nullopt.
    if (withAttributes) request = FSItemGetAttributesRequest{};
    volume_->enumerateDirectory(std::move(directory), cookie, verifier, request, std::move(packer),
                                FSEnumerateReply(
                                    [&](FSDirectoryVerifier v, FSError e) {
                                      out = {v, e.code()};
                                    },
                                    [&](int code) {
                                      out = {0, code};
                                    }));
    return out;
  }
  std::shared_ptr<VolumeItem> itemFor(const std::string& nodeId) {
    TarnWorksVolumeTestAccess inside(*volume_);
    // Takes the volume's item lock before looking the item up, as the remap test does.
    MutexLock lock(inside.itemLock());
    return inside.item(nodeId);
  }
  ReplicaStore& seeder() { return *seeder_; }

  // The first member, so the environment is redirected before anything else is built, and the
  // directory is removed last, after the volume and seeder are gone.
  TempHome home_;
  std::shared_ptr<FakeEngine> engine_ = std::make_shared<FakeEngine>();
  std::shared_ptr<FakeCache> cache_ = std::make_shared<FakeCache>();
  int enginesMade_ = 0;
  VolumeCacheInputs cacheInputs_;
  VolumeEngineInputs engineInputs_;
  std::shared_ptr<TarnWorksVolume> volume_;
  std::unique_ptr<ReplicaStore> seeder_;
};

}  // namespace varnel::volume_test
