#pragma once

// Pieces of the volume read/write tests: a private app-group container per
// test, a Drive volume over it with doubles for the block cache and the sync
// engine, seeded remote files whose version bytes the cache double serves,
// direct calls of the volume's operations that wait for their replies, and
// a real FUSE mount with a watchdog.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Shared/Base/Error.h"
#include "Shared/Base/Mutex.h"
#include "Shared/Records/ReplacementOverlay.h"
#include "Shared/Records/TypedIdentifier.h"
#include "Shared/Replica/ReplicaMetadataKeys.h"
#include "Shared/Replica/ReplicaStore.h"
#include "Shared/Replica/SQLiteStatement.h"
#include "Varnel_Extension/Volume/TarnWorksVolume.h"
#include "platform/fskit/InProcessMount.h"
#include "tests/Shared/Replica/ReplicaStoreTestAccess.h"
#include "tests/Varnel_Extension/Volume/RunningFlag.h"
#include "tests/Varnel_Extension/Volume/TarnWorksVolumeTestAccess.h"

namespace varnel::volume_io_testing {

inline constexpr const char* kDriveId = "drv_01hzx3q4c5v6b7n8m9k0j1h2g3";
inline constexpr const char* kOrganizationId = "org_01hzx3q4c5v6b7n8m9k0j1h2g3";

// The bytes of a remote version: a repeatable pattern of its identifier, so
// a byte at an offset can be checked without keeping a copy.
inline std::string versionBytes(const std::string& versionId, std::int64_t size) {
  std::string bytes(static_cast<std::size_t>(size), '\0');
  std::uint64_t h = 1469598103934665603ULL;
  for (char c : versionId) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<char>('a' + ((h >> ((i % 7) * 8)) + i * 31) % 26);
  }
  return bytes;
}

// Serves the bytes of versions registered with it; counts reads and can run
// a hook inside each one.
class VersionBytesCache final : public VolumeContentCache {
 public:
  using VolumeContentCache::read;

  void add(const std::string& versionId, std::string bytes) {
    std::lock_guard lock(mu_);
    versions_[versionId] = std::move(bytes);
  }
  void setHook(std::function<void()> hook) {
    std::lock_guard lock(mu_);
    hook_ = std::move(hook);
  }
  // Makes every read fail with `error`, or serve again with nullptr.
  void setFailure(std::exception_ptr error) {
    std::lock_guard lock(mu_);
    failure_ = std::move(error);
  }
  // Makes reads come back `delta` bytes short (negative) or long.
  void setLengthError(int delta) { lengthError_ = delta; }
  // Makes the versions' bytes count as on disk: served without a fetch
  // (readIfStored), as the block cache serves blocks it holds.
  void setStored(bool stored) { stored_ = stored; }
  int reads() const { return reads_.load(); }
  int storedReads() const { return storedReads_.load(); }

  std::optional<std::int64_t> readIfStored(const std::string& versionId, std::int64_t fileSize,
                                           std::int64_t offset, std::int64_t length, bool viewer,
                                           char* destination) override {
    EXPECT_TRUE(viewer);
    if (!stored_) return std::nullopt;
    std::string bytes;
    {
      std::lock_guard lock(mu_);
      auto found = versions_.find(versionId);
      if (found == versions_.end()) return std::nullopt;
      bytes = found->second;
    }
    ++storedReads_;
    EXPECT_EQ(static_cast<std::int64_t>(bytes.size()), fileSize);
    if (offset < 0 || length <= 0 || offset >= fileSize) return 0;
    const std::int64_t end = std::min(fileSize, offset + length);
    std::memcpy(destination, bytes.data() + offset, static_cast<std::size_t>(end - offset));
    return end - offset;
  }

  std::string read(const std::string& versionId, std::int64_t fileSize, std::int64_t offset,
                   std::int64_t length, bool viewer) override {
    EXPECT_TRUE(viewer);
    ++reads_;
    std::function<void()> hook;
    std::string bytes;
    {
      std::lock_guard lock(mu_);
      hook = hook_;
      if (failure_) std::rethrow_exception(failure_);
      auto found = versions_.find(versionId);
      if (found == versions_.end()) throw PosixError(EIO, "unknown version " + versionId);
      bytes = found->second;
    }
    if (hook) hook();
    EXPECT_EQ(static_cast<std::int64_t>(bytes.size()), fileSize);
    if (offset < 0 || length <= 0 || offset >= fileSize) return {};
    const std::int64_t end = std::min(fileSize, offset + length);
    std::string out =
        bytes.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(end - offset));
    if (lengthError_ < 0) out.resize(out.size() - std::min<std::size_t>(out.size(), 1));
    if (lengthError_ > 0) out.push_back('!');
    return out;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> versions_;
  std::function<void()> hook_;
  std::exception_ptr failure_;
  std::atomic<int> lengthError_{0};
  std::atomic<int> reads_{0};
  std::atomic<bool> stored_{false};
  std::atomic<int> storedReads_{0};
};

// An engine that has nothing to fetch: the replica is taken as caught up.
class IdleSyncEngine final : public VolumeSyncEngine {
 public:
  void isolated(const std::function<void()>& body) override {
    std::lock_guard lock(mu_);
    body();
  }
  void startUp() override {}
  void run(std::stop_token stop) override { running_.runUntilStopped(stop); }
  void stop() override { running_.clear(); }

 private:
  std::recursive_mutex mu_;
  volume_test::RunningFlag running_;
};

// A folder that also serves as HOME and XDG_DATA_HOME (the app-group
// container lives under it); removed with the object.
class ContainerHome {
 public:
  ContainerHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "volumeio-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    ::setenv("HOME", root_.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
  }
  ~ContainerHome() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  ContainerHome(const ContainerHome&) = delete;
  ContainerHome& operator=(const ContainerHome&) = delete;
  const std::filesystem::path& path() const { return root_; }

 private:
  std::filesystem::path root_;
};

inline MountDescriptor driveDescriptor(std::optional<DrivePermission> permission) {
  MountDescriptor d;
  d.driveId = kDriveId;
  d.organizationId = kOrganizationId;
  d.mountName = "Team Drive";
  d.permission = permission;
  return d;
}

inline std::shared_ptr<TarnWorksVolume> makeVolume(
    const std::shared_ptr<VersionBytesCache>& cache,
    std::optional<DrivePermission> permission = DrivePermission::edit) {
  VolumeServices services;
  services.makeContentCache = [cache](const VolumeCacheInputs&) { return cache; };
  services.makeSyncEngine = [](const VolumeEngineInputs&) {
    return std::make_shared<IdleSyncEngine>();
  };
  return std::make_shared<TarnWorksVolume>(driveDescriptor(permission), std::move(services));
}

// What one reply carried.
template <typename T>
struct Replied {
  T value{};
  int error = 0;
};

// Waits for a reply that may come from a task.
template <typename T>
class ReplyBox {
 public:
  void set(T value, int error) {
    std::lock_guard lock(mu_);
    result_ = Replied<T>{std::move(value), error};
    cv_.notify_all();
  }
  Replied<T> wait() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::seconds(30), [&] { return result_.has_value(); })) {
      ADD_FAILURE() << "no reply within 30 s";
      return {T{}, -1};
    }
    return *result_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Replied<T>> result_;
};

// Direct calls of the volume's operations, each returning its reply.
class VolumeCalls {
 public:
  explicit VolumeCalls(std::shared_ptr<TarnWorksVolume> volume) : volume_(std::move(volume)) {}

  std::shared_ptr<VolumeItem> root() const {
    return TarnWorksVolumeTestAccess(*volume_).rootItem();
  }

  Replied<std::shared_ptr<VolumeItem>> create(const std::shared_ptr<FSItem>& parent,
                                              const std::string& name,
                                              FSItemType type = FSItemType::file) {
    auto box = std::make_shared<ReplyBox<std::shared_ptr<VolumeItem>>>();
    volume_->createItem(
        FSFileName::fromString(name), type, parent, FSItemSetAttributesRequest{},
        FSItemAndNameReply(
            [box](std::shared_ptr<FSItem> item, std::optional<FSFileName>, FSError error) {
              box->set(std::dynamic_pointer_cast<VolumeItem>(item), error.code());
            },
            [box](int code) { box->set(nullptr, code); }));
    return box->wait();
  }

  // A file's create as the kernel asks for it: the item with its attributes.
  Replied<std::pair<std::shared_ptr<VolumeItem>, std::optional<FSItemAttributes>>> createFile(
      const std::shared_ptr<FSItem>& parent, const std::string& name) {
    using Made = std::pair<std::shared_ptr<VolumeItem>, std::optional<FSItemAttributes>>;
    auto box = std::make_shared<ReplyBox<Made>>();
    volume_->createFile(
        FSFileName::fromString(name), parent, FSItemSetAttributesRequest{},
        FSCreatedFileReply(
            [box](std::shared_ptr<FSItem> item, std::optional<FSItemAttributes> a, FSError error) {
              box->set(Made{std::dynamic_pointer_cast<VolumeItem>(item), a}, error.code());
            },
            [box](int code) { box->set(Made{}, code); }));
    return box->wait();
  }

  Replied<std::optional<FSItemAttributes>> attributes(const std::shared_ptr<FSItem>& item) {
    auto box = std::make_shared<ReplyBox<std::optional<FSItemAttributes>>>();
    volume_->getAttributes({}, item,
                           FSAttributesReply([box](std::optional<FSItemAttributes> a,
                                                   FSError e) { box->set(a, e.code()); },
                                             [box](int code) { box->set(std::nullopt, code); }));
    return box->wait();
  }

  Replied<std::shared_ptr<VolumeItem>> lookup(const std::shared_ptr<FSItem>& directory,
                                              const std::string& name) {
    auto box = std::make_shared<ReplyBox<std::shared_ptr<VolumeItem>>>();
    volume_->lookupItem(
        FSFileName::fromString(name), directory,
        FSItemAndNameReply(
            [box](std::shared_ptr<FSItem> item, std::optional<FSFileName>, FSError error) {
              box->set(std::dynamic_pointer_cast<VolumeItem>(item), error.code());
            },
            [box](int code) { box->set(nullptr, code); }));
    return box->wait();
  }

  int remove(const std::shared_ptr<FSItem>& item) {
    auto box = std::make_shared<ReplyBox<int>>();
    volume_->removeItem(item, FSFileName::fromString("x"), root(),
                        FSVolumeReply([box](FSError e) { box->set(0, e.code()); },
                                      [box](int code) { box->set(0, code); }));
    return box->wait().error;
  }

  Replied<std::string> rename(const std::shared_ptr<FSItem>& item, const std::string& sourceName,
                              const std::shared_ptr<FSItem>& destination,
                              const std::string& newName,
                              const std::shared_ptr<FSItem>& over = nullptr) {
    auto box = std::make_shared<ReplyBox<std::string>>();
    volume_->renameItem(
        item, root(), FSFileName::fromString(sourceName), FSFileName::fromString(newName),
        destination, over,
        FSNameReply([box](std::optional<FSFileName> name,
                          FSError e) { box->set(name ? name->data() : std::string(), e.code()); },
                    [box](int code) { box->set({}, code); }));
    return box->wait();
  }

  Replied<std::optional<FSItemAttributes>> setSize(const std::shared_ptr<FSItem>& item,
                                                   std::optional<std::uint64_t> size,
                                                   std::uint32_t mode = 0) {
    FSItemSetAttributesRequest request;
    if (size) {
      request.attributes.size = *size;
      request.attributes.validMask |= kFSItemAttributeSize;
    }
    if (mode != 0) {
      request.attributes.mode = mode;
      request.attributes.validMask |= kFSItemAttributeMode;
    }
    auto box = std::make_shared<ReplyBox<std::optional<FSItemAttributes>>>();
    volume_->setAttributes(request, item,
                           FSAttributesReply([box](std::optional<FSItemAttributes> a,
                                                   FSError e) { box->set(a, e.code()); },
                                             [box](int code) { box->set(std::nullopt, code); }));
    return box->wait();
  }

  int open(const std::shared_ptr<FSItem>& item, FSVolumeOpenModes modes) {
    auto box = std::make_shared<ReplyBox<int>>();
    volume_->openItem(item, modes,
                      FSVolumeReply([box](FSError e) { box->set(0, e.code()); },
                                    [box](int code) { box->set(0, code); }));
    return box->wait().error;
  }

  int close(const std::shared_ptr<FSItem>& item, FSVolumeOpenModes kept = 0) {
    auto box = std::make_shared<ReplyBox<int>>();
    volume_->closeItem(item, kept,
                       FSVolumeReply([box](FSError e) { box->set(0, e.code()); },
                                     [box](int code) { box->set(0, code); }));
    return box->wait().error;
  }

  Replied<std::string> read(const std::shared_ptr<FSItem>& item, std::int64_t offset,
                            std::int64_t length) {
    auto buffer = std::make_shared<FSMutableFileDataBuffer>(
        static_cast<std::size_t>(std::max<std::int64_t>(length, 0)));
    auto box = std::make_shared<ReplyBox<std::string>>();
    volume_->read(item, offset, length, buffer,
                  FSByteCountReply(
                      [box, buffer](std::int64_t count, FSError e) {
                        box->set(
                            std::string(reinterpret_cast<const char*>(buffer->bytes()),
                                        static_cast<std::size_t>(std::max<std::int64_t>(count, 0))),
                            e.code());
                      },
                      [box](int code) { box->set({}, code); }));
    return box->wait();
  }

  Replied<std::int64_t> write(const std::shared_ptr<FSItem>& item, std::int64_t offset,
                              const std::string& bytes) {
    auto box = std::make_shared<ReplyBox<std::int64_t>>();
    volume_->write(
        FSData(bytes.begin(), bytes.end()), item, offset,
        FSByteCountReply([box](std::int64_t count, FSError e) { box->set(count, e.code()); },
                         [box](int code) { box->set(0, code); }));
    return box->wait();
  }

 private:
  std::shared_ptr<TarnWorksVolume> volume_;
};

// A committed node (live and confirmed) as a change page would write it; a
// file with a size gets the version "ver_" + id.
inline StorageNode seedCommittedNode(ReplicaStore& store, const std::string& id,
                                     const std::string& name,
                                     std::optional<std::string> parent = std::nullopt,
                                     std::optional<std::int64_t> size = 10,
                                     StorageNodeKind kind = StorageNodeKind::file) {
  StorageNode n;
  n.id = id;
  n.driveId = kDriveId;
  n.parentId = std::move(parent);
  n.kind = kind;
  n.name = name;
  n.metadataVersion = 1;
  if (kind == StorageNodeKind::file && size) {
    n.contentVersionId = "ver_" + id;
    n.sizeBytes = *size;
  }
  n.createdAt = Date::fromSecondsSince1970(1000);
  n.updatedAt = Date::fromSecondsSince1970(2000);
  store.connection().transaction([&] {
    store.nodes().upsertNode(n, ReplicaNamespace::NodeTable::confirmedNode,
                             ReplicaNamespace::UpsertCondition::always);
    store.nodes().upsertNode(n, ReplicaNamespace::NodeTable::node,
                             ReplicaNamespace::UpsertCondition::always);
  });
  return n;
}

// A test with a container, a cache double and a volume over them.
class VolumeIOTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cache_ = std::make_shared<VersionBytesCache>();
    volume_ = makeVolume(cache_);
    calls_ = std::make_unique<VolumeCalls>(volume_);
  }
  void TearDown() override {
    calls_.reset();
    volume_.reset();
  }

  TarnWorksVolumeTestAccess access() { return TarnWorksVolumeTestAccess(*volume_); }
  ReplicaStore& store() { return access().store(); }
  // Raw SQL on the volume's replica.
  ReplicaStoreTestAccess sql() { return ReplicaStoreTestAccess(store()); }
  VolumeCalls& calls() { return *calls_; }

  // A committed remote file (or folder) as a change page would write it;
  // a file's version bytes are served by the cache double.
  StorageNode seedNode(const std::string& id, const std::string& name,
                       std::optional<std::string> parent = std::nullopt,
                       std::optional<std::int64_t> size = 10,
                       StorageNodeKind kind = StorageNodeKind::file) {
    StorageNode n = seedCommittedNode(store(), id, name, std::move(parent), size, kind);
    if (n.contentVersionId) {
      cache_->add(*n.contentVersionId, versionBytes(*n.contentVersionId, *n.sizeBytes));
    }
    return n;
  }

  // The last operation queued for `nodeId` that is due within a minute.
  std::optional<PendingOperation> queuedOperationOf(const std::string& nodeId) {
    std::optional<PendingOperation> found;
    for (const PendingOperation& op :
         store().queue().dueOperations(kDriveId, Date::now().adding(60))) {
      if (op.nodeId == nodeId) found = op;
    }
    return found;
  }

  std::shared_ptr<VolumeItem> itemOf(const std::string& nodeId) {
    TarnWorksVolumeTestAccess inside(*volume_);
    MutexLock lock(inside.itemLock());
    return inside.item(nodeId);
  }

  void setMeta(const std::string& key, const std::string& value) {
    store().connection().setMetadataValue(key, value);
  }
  void setOffline(bool offline) {
    setMeta(std::string(metadata_keys::kConnectivityKnownOffline), offline ? "1" : "0");
  }
  void setRevoked() { setMeta(metadata_keys::revoked(kDriveId), "1"); }
  void setPermission(const std::string& permission) {
    setMeta(metadata_keys::permission(kDriveId), permission);
  }

  // The staging files the replica keeps: the supply's unused files, which
  // nothing references yet, are removed first, as an unmount does.
  std::vector<std::filesystem::path> stagingFiles() {
    access().stagingSupply().stop();
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(access().stagingRoot())) {
      files.push_back(e.path());
    }
    return files;
  }
  std::int64_t count(const std::string& sql, const ReplicaStore::Bindings& b = {}) {
    return ReplicaStoreTestAccess(store()).queryInt(sql, b);
  }

  ContainerHome home_;
  std::shared_ptr<VersionBytesCache> cache_;
  std::shared_ptr<TarnWorksVolume> volume_;
  std::unique_ptr<VolumeCalls> calls_;
};

// A volume served through a real FUSE mount in this process. A watchdog
// detaches the mount when a test runs too long, so a hung request fails the
// test (its file calls return errors) instead of hanging the run; the mount
// is always taken down, lazily when it is busy.
class MountedVolume {
 public:
  // `cacheSeconds`: how long the kernel may keep names and attributes.
  MountedVolume(std::shared_ptr<TarnWorksVolume> volume, const std::filesystem::path& mountPoint,
                std::chrono::seconds limit = std::chrono::seconds(90), double cacheSeconds = 0)
      : mountPoint_(mountPoint) {
    std::filesystem::create_directories(mountPoint_);
    FuseSessionOptions options;
    options.subtype = "twstorage";
    // Names and sizes change behind the kernel's back in these tests (the
    // replica is edited directly), so by default nothing is cached.
    options.entryTimeout = cacheSeconds;
    options.attrTimeout = cacheSeconds;
    mount_ = std::make_unique<InProcessMount>(std::move(volume), mountPoint_.string(), options);
    watchdog_ = std::thread([this, limit] {
      std::unique_lock lock(mu_);
      if (!cv_.wait_for(lock, limit, [this] { return done_; })) {
        ADD_FAILURE() << "mount watchdog fired: detaching " << mountPoint_;
        unmountFuse(mountPoint_.string(), true);
      }
    });
  }
  ~MountedVolume() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
      cv_.notify_all();
    }
    watchdog_.join();
    mount_->unmount();
    if (std::filesystem::exists(mountPoint_ / ".")) unmountFuse(mountPoint_.string(), true);
  }
  MountedVolume(const MountedVolume&) = delete;
  MountedVolume& operator=(const MountedVolume&) = delete;

  const std::filesystem::path& path() const { return mountPoint_; }

 private:
  std::filesystem::path mountPoint_;
  std::unique_ptr<InProcessMount> mount_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread watchdog_;
};

// The kernel hands a file's last close (release) to the volume after
// close(2) has returned, so what the close does is waited for: true once
// `condition` holds, false if it never does within a generous limit.
inline bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

struct CommandResult {
  int status = -1;
  std::string output;
};

// Runs a shell command (with its own time limit) and collects its output.
inline CommandResult shell(const std::string& command, int seconds = 60) {
  const std::string wrapped =
      "timeout -k 5 " + std::to_string(seconds) + " sh -c '" + command + "' 2>&1";
  CommandResult result;
  FILE* pipe = ::popen(wrapped.c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
  const int status = ::pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

inline std::string readWhole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void writeWhole(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

}  // namespace varnel::volume_io_testing
