#include "Varnel_Extension/Volume/TarnWorksVolume.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <system_error>
#include <utility>

#include "Shared/Base/Date.h"
#include "Shared/Base/Error.h"
#include "Shared/Client/APIClient.h"
#include "Shared/Client/MakeAPIClient.h"
#include "Shared/Process/PosixErrorMapping.h"
#include "Shared/Records/StorageSettings.h"
#include "Shared/Records/TypedIdentifier.h"
#include "Shared/Replica/ReplicaStore.h"
#include "Shared/Support/AppGroupContainer.h"
#include "Shared/Support/BundleInfo.h"
#include "Shared/Support/Configuration.h"
#include "Varnel_Extension/BlockCache/BlockFiles.h"
#include "Varnel_Extension/Volume/DriveMountLock.h"
#include "Varnel_Extension/Volume/MountFailureText.h"
#include "Varnel_Extension/Volume/StagedWriteSession.h"
#include "Varnel_Extension/Volume/StagingFileHandle.h"
#include "Varnel_Extension/Volume/VolumeAttributes.h"
#include "Varnel_Extension/Volume/VolumeChecks.h"
#include "Varnel_Extension/Volume/VolumeIdentifier.h"
#include "Varnel_Extension/Volume/VolumeSettingsProviders.h"

namespace varnel {

namespace {

constexpr std::uint64_t kTotalBytesWithoutUsage = 8'796'093'022'208;  // 8 TiB
constexpr std::uint64_t kFileCount = std::numeric_limits<std::int64_t>::max();

const MountDescriptor& checkedDescriptor(const MountDescriptor& descriptor) {
  checkDescriptor(descriptor);
  return descriptor;
}

timespec timestampNow() {
  const double t = Date::now().secondsSince1970();
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(t);
  ts.tv_nsec = static_cast<long>((t - std::floor(t)) * 1'000'000'000.0);
  return ts;
}

}  // namespace

TarnWorksVolume::TarnWorksVolume(MountDescriptor descriptor, VolumeServices services)
    : FSVolume(volumeIdentifier(checkedDescriptor(descriptor).organizationId, descriptor.driveId,
                                MountDescriptor::Kind::drive),
               FSFileName::fromString(descriptor.mountName)),
      descriptor_(std::move(descriptor)),
      services_(std::move(services)),
      rootItem_(std::make_shared<VolumeItem>(std::nullopt)),
      rootTimestamp_(timestampNow()),
      logger_("volume"),
      items_([this](const std::string& nodeId) { return store_->nodes().replacedNodeId(nodeId); },
             [this](const std::string& nodeId) { return store_->nodes().mappedNodeId(nodeId); }) {
  const std::filesystem::path container = appGroupContainerURL();
  const std::filesystem::path replicaURL = container / "replica.sqlite";
  const std::filesystem::path blocks = container / "blocks";
  blockRoot_ = blocks;
  stagingRoot_ = container / "staging" / descriptor_.driveId;
  // On a full disk the reserve is given back at once, so the replica finds
  // room to come up; it is made again once a removal frees space.
  reserve_.emplace(container);
  reserve_->startUp();

  std::error_code error;
  std::filesystem::create_directories(stagingRoot_, error);
  if (error) {
    throw PosixError(error.value(), "the staging folder cannot be created");
  }
  stagingFolderSync_ = StagingFileHandle::folderSync(stagingRoot_);
  store_ = std::make_unique<ReplicaStore>(replicaURL, &conflictCopyOwner);
  stagingSupply_ = std::make_unique<StagingFileSupply>(stagingRoot_, *stagingFolderSync_,
                                                       [this] { return mayStageAhead(); });
  api_ = makeAPIClient();

  VolumeCacheInputs cacheInputs;
  cacheInputs.root = blocks;
  cacheInputs.api = api_.get();
  cacheInputs.organizationId = descriptor_.organizationId;
  cacheInputs.driveId = descriptor_.driveId;
  cacheInputs.cacheLimit = &cacheLimitBytesProvider;
  cache_ = services_.makeContentCache(cacheInputs);
  if (!cache_) throw PosixError(EIO, "the block cache could not be made");
  // An edit kept in "Unsent Changes" is completed with the source bytes it
  // never wrote when they are on disk; the store asks under its lock inside
  // a write transaction, so the reader never waits for the network.
  std::weak_ptr<VolumeContentCache> content = cache_;
  store_->staging().setSourceContentReader(
      [content](const std::string& versionId, std::int64_t offset, std::int64_t length) {
        std::shared_ptr<VolumeContentCache> cache = content.lock();
        if (!cache) throw PosixError(ENOENT, "the block cache is gone");
        return cache->readStored(versionId, offset, length);
      });

  // The cache makes its Drive's folder itself; a failure here shows on its
  // first write, not as a failed load.
  std::filesystem::create_directories(blocks, error);
}

TarnWorksVolume::~TarnWorksVolume() {
  // The engine of a run task borrows this volume's store and client, so a
  // task still running is ended and awaited here rather than left behind.
  // No task holds the volume itself, so this never runs on a task's thread.
  std::unique_ptr<std::jthread> task;
  {
    MutexLock lock(syncTaskLock_);
    task = std::move(syncTask_);
  }
  if (!task) return;
  task->request_stop();
  // The engine's remap callback may have held the last reference.
  if (task->get_id() == std::this_thread::get_id()) task->detach();
}

std::shared_ptr<VolumeSyncEngine> TarnWorksVolume::syncEngine() {
  MutexLock lock(engineLock_);
  if (syncEngine_) return syncEngine_;
  VolumeEngineInputs inputs;
  inputs.store = store_.get();
  inputs.api = api_.get();
  inputs.organizationId = descriptor_.organizationId;
  inputs.driveId = descriptor_.driveId;
  inputs.contentReader = cache_;
  std::weak_ptr<TarnWorksVolume> weak = weak_from_this();
  inputs.onNodeRemapped = [weak](const std::string& oldId, const std::string& newId) {
    if (auto volume = weak.lock()) volume->rekeyItem(oldId, newId);
  };
  syncEngine_ = services_.makeSyncEngine(inputs);
  if (!syncEngine_) throw PosixError(EIO, "the sync engine could not be made");
  // The engine is what undoes local changes in the replica.
  store_->queue().addNodeResetListener(descriptor_.driveId, [weak](const std::string& nodeId) {
    if (auto volume = weak.lock()) volume->nodeReset(nodeId);
  });
  return syncEngine_;
}

void TarnWorksVolume::rekeyItem(const std::string& from, const std::string& to) {
  writeSessions_.end(from);
  items_.rekey(from, to);
}

void TarnWorksVolume::nodeReset(const std::string& nodeId) {
  std::shared_ptr<VolumeItem> item;
  {
    MutexLock lock(items_.lock());
    item = items_.registered(nodeId);
  }
  // Without an item the kernel knows nothing of the node.
  if (!item) return;
  // The file may now hash as it did when the kernel last asked, with other
  // bytes in its cached pages: those the replica no longer holds.
  item->noteContentsReset();
  contentsChanged(item);
}

FSVolumeSupportedCapabilities TarnWorksVolume::supportedVolumeCapabilities() const {
  return storageVolumeCapabilities();
}

FSStatFSResult TarnWorksVolume::volumeStatistics() {
  FSStatFSResult result;
  result.fileSystemTypeName = fileSystemShortName();
  const std::optional<ReplicaDriveHealth::StorageUsage> usage =
      store_->health().storageUsage(descriptor_.organizationId);
  result.blockSize = 4096;
  result.ioSize = 1'048'576;
  std::uint64_t total = kTotalBytesWithoutUsage;
  std::uint64_t used = 0;
  if (usage) {
    total = usage->limitBytes > 0 ? static_cast<std::uint64_t>(usage->limitBytes) : 0;
    used = usage->usedBytes > 0 ? static_cast<std::uint64_t>(usage->usedBytes) : 0;
    used = std::min(used, total);
  }
  result.totalBytes = total;
  result.usedBytes = used;
  result.availableBytes = total - used;
  result.freeBytes = total - used;
  result.totalFiles = kFileCount;
  result.freeFiles = kFileCount;
  return result;
}

void TarnWorksVolume::activate(const FSTaskOptions&, FSItemReply reply) {
  reply(rootItem_, FSError());
}

void TarnWorksVolume::mount(const FSTaskOptions& options, FSVolumeReply reply) {
  {
    MutexLock lock(incomingLock_);
    incoming_ = IncomingNames::fromMountOptions(options);
  }
  startTask([this, reply] {
    try {
      mount();
      reply(FSError());
    } catch (...) {
      // The code is the mapped one; the text stays the failure's own, so
      // the mount helper can say what is wrong.
      const std::exception_ptr error = std::current_exception();
      const std::filesystem::path container = stagingRoot_.parent_path().parent_path();
      reply(FSError(FSError(posixError(error)).code(),
                    mountFailureText(error, container / "auth.json")));
    }
  });
}

void TarnWorksVolume::unmount(FSVoidReply reply) {
  startTask([this, reply] {
    unmount();
    reply();
  });
}

void TarnWorksVolume::synchronize(int, FSVolumeReply reply) { reply(FSError()); }

void TarnWorksVolume::deactivate(const FSTaskOptions&, FSVolumeReply reply) {
  startTask([this, reply] {
    deactivate();
    reply(FSError());
  });
}

void TarnWorksVolume::mount() {
  try {
    std::shared_ptr<VolumeSyncEngine> engine = syncEngine();
    // One engine operation from the start-up to the new loop, so that two
    // mounts of this volume never leave two loops or none.
    engine->isolated([&] {
      // Before anything of the Drive is touched: the start-up's cleanup
      // would remove staging files another daemon of the Drive is writing.
      if (!mountLock_) {
        mountLock_ = std::make_unique<DriveMountLock>(stagingRoot_.parent_path() /
                                                      ("." + descriptor_.driveId + ".lock"));
      }
      removeStaleBlockTemporaries();
      // A copy that an earlier mount's helper was still writing when its
      // daemon ended is not the user's file (that is still beneath the
      // Drive's folder): it goes before anything could send it.
      if (const std::size_t dropped = store_->nodes().dropIncomingCopies(descriptor_.driveId)) {
        logger_.notice("incoming_copies_dropped",
                       {LogField::priv("drive", descriptor_.driveId),
                        LogField::num("count", static_cast<std::int64_t>(dropped))});
      }
      // The start-up removes every staging file nothing references, the
      // supply's among them; it refills once the start-up is over.
      stagingSupply_->stop();
      engine->startUp();
      // The loop of an earlier mount must be over, flag and all, before the
      // new one starts: a loop left only by its stop token keeps the running
      // flag, and the new run would then return at once.
      stopSync();
      auto task = std::make_unique<std::jthread>(
          [engine](std::stop_token stop) { engine->run(std::move(stop)); });
      {
        MutexLock lock(syncTaskLock_);
        syncTask_ = std::move(task);
      }
      stagingSupply_->start();
    });
  } catch (...) {
    logger_.error("mount_failed", {LogField::priv("drive", descriptor_.driveId)});
    throw;
  }
  logger_.info("mount", {LogField::priv("drive", descriptor_.driveId)});
}

bool TarnWorksVolume::mayStageAhead() const {
  // While known offline the replica refuses new files, so their creates take
  // nothing either. A revoked Drive takes no writes.
  return reserve_->roomForData(0) && writable() && !store_->health().isKnownOffline();
}

void TarnWorksVolume::removeStaleBlockTemporaries() {
  const std::size_t removed = BlockFiles::removeStaleTemporaries(
      blockRoot_ / BlockFiles::folderName(descriptor_.driveId), madeAt_);
  if (removed > 0) {
    logger_.info("stale_block_temporaries_removed",
                 {LogField::priv("drive", descriptor_.driveId),
                  LogField::num("count", static_cast<std::int64_t>(removed))});
  }
}

void TarnWorksVolume::stopSync() {
  std::shared_ptr<VolumeSyncEngine> engine;
  try {
    engine = syncEngine();
    engine->isolated([&] { engine->stop(); });
  } catch (...) {
    // Without an engine there is no loop to stop; the run task (if any)
    // still ends below.
    logger_.dropped(LogLevel::error, "sync_stop_failed",
                    {LogField::priv("drive", descriptor_.driveId)});
  }
  std::unique_ptr<std::jthread> task;
  {
    MutexLock lock(syncTaskLock_);
    task = std::move(syncTask_);
  }
  if (!task) return;
  task->request_stop();
  if (task->get_id() == std::this_thread::get_id()) {
    task->detach();
    return;
  }
  task->join();
  // A task whose thread reached the loop only after the stop above set the
  // running flag and left through its token with the flag still set; the next
  // mount's loop would then return at once. Clear it now that the loop is over.
  if (engine) {
    try {
      engine->isolated([&] { engine->stop(); });
    } catch (...) {
      // The flag of an engine that cannot be stopped keeps no loop from
      // running that could run at all.
      logger_.dropped(LogLevel::error, "sync_stop_failed",
                      {LogField::priv("drive", descriptor_.driveId)});
    }
  }
}

void TarnWorksVolume::unmount() {
  stopSync();
  stagingSupply_->stop();
  logger_.info("unmount", {LogField::priv("drive", descriptor_.driveId)});
}

void TarnWorksVolume::deactivate() {
  stopSync();
  stagingSupply_->stop();
}

void TarnWorksVolume::startTask(std::function<void()> body) {
  std::shared_ptr<TarnWorksVolume> self = shared_from_this();
  tasks_.run([self = std::move(self), body = std::move(body)]() mutable {
    body();
    body = nullptr;
    self.reset();
  });
}

}  // namespace varnel
