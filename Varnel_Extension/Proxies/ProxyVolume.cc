/*
 * Presents one Drive's video proxies as a mounted volume. The constructor opens the replica and
 * the API client, makes the catalog, and builds a block cache in the Drive's block folder whose
 * URLs are signed by the catalog's readURL. mount clears the replica's proxy states and starts the
 * catalog's polling loop on its own thread; unmount, deactivate and destruction stop it without
 * waiting. Items are kept one per node identifier in items_ until they are reclaimed.
 */
#include "Varnel_Extension/Proxies/ProxyVolume.h"

#include <cerrno>
#include <filesystem>
#include <limits>
#include <system_error>

#include "Shared/Base/Date.h"
#include "Shared/Base/Error.h"
#include "Shared/Client/APIClient.h"
#include "Shared/Client/MakeAPIClient.h"
#include "Shared/Replica/ReplicaStore.h"
#include "Shared/Support/AppGroupContainer.h"
#include "Shared/Support/Configuration.h"
#include "Varnel_Extension/BlockCache/BlockCache.h"
#include "Varnel_Extension/BlockCache/DownloadScheduler.h"
#include "Varnel_Extension/BlockCache/NetworkReadActivity.h"
#include "Varnel_Extension/Volume/VolumeAttributes.h"
#include "Varnel_Extension/Volume/VolumeChecks.h"
#include "Varnel_Extension/Volume/VolumeIdentifier.h"
#include "Varnel_Extension/Volume/VolumeSettingsProviders.h"

namespace varnel {

namespace {

// Runs the checks before the base class reads the descriptor's fields, since descriptor_ is only
// set after FSVolume is built.
const MountDescriptor& checkedDescriptor(const MountDescriptor& descriptor) {
  // The Drive identifier names the Drive's block folder.
  checkDescriptor(descriptor);
  return descriptor;
}

timespec wholeSecondsNow() {
  // Nanoseconds stay zero, so the root's timestamp is in whole seconds.
  timespec now{};
  now.tv_sec = static_cast<time_t>(Date::now().secondsSince1970());
  return now;
}

}  // namespace

ProxyVolume::ProxyVolume(MountDescriptor descriptor, ProxyCatalog::Clocks clocks)
    : FSVolume(volumeIdentifier(checkedDescriptor(descriptor).organizationId, descriptor.driveId,
                                MountDescriptor::Kind::proxies),
               FSFileName::fromString(descriptor.mountName)),
      descriptor_(std::move(descriptor)),
      rootItem_(std::make_shared<ProxyItem>(std::nullopt)),
      rootTimestamp_(wholeSecondsNow()),
      logger_("volume") {
  const std::filesystem::path container = appGroupContainerURL();
  store_ = std::make_shared<ReplicaStore>(container / "replica.sqlite", &conflictCopyOwner);
  api_ = makeAPIClient();
  catalog_ = std::make_shared<ProxyCatalog>(api_, store_, descriptor_.organizationId,
                                            descriptor_.driveId, std::move(clocks));
  // Proxies are read under their manifest identifiers in the Drive's own
  // block folder: they count against the one cache limit.
  std::shared_ptr<ProxyCatalog> catalog = catalog_;
  // The signer captures the catalog, not the volume, so the cache's signing does not keep the
  // volume alive.
  auto sign = [catalog](const std::string& manifestId,
                        const std::optional<std::string>& replacing) {
    return catalog->readURL(manifestId, replacing);
  };
  const std::filesystem::path blocks = container / "blocks";
  cache_ = BlockCache::create(blocks, api_, std::move(sign), NetworkReadActivity::shared(),
                              DownloadScheduler::shared(), descriptor_.driveId,
                              &cacheLimitBytesProvider);
  // A failure to create the folder is ignored here.
  std::error_code ignored;
  std::filesystem::create_directories(blocks, ignored);
}

ProxyVolume::~ProxyVolume() { cancelPolling(); }

FSVolumeSupportedCapabilities ProxyVolume::supportedVolumeCapabilities() const {
  return storageVolumeCapabilities();
}

FSStatFSResult ProxyVolume::volumeStatistics() {
  FSStatFSResult result;
  result.fileSystemTypeName = fileSystemShortName();
  result.blockSize = 4096;
  result.ioSize = 1'048'576;
  std::uint64_t used = 0;
  if (std::optional<ReplicaDriveHealth::StorageUsage> usage =
          store_->health().storageUsage(descriptor_.organizationId)) {
    // Usage below 1 byte, or no known usage, reports 0.
    if (usage->usedBytes >= 1) used = static_cast<std::uint64_t>(usage->usedBytes);
  }
  // Total equals used, with zero free and zero available bytes.
  result.totalBytes = used;
  result.usedBytes = used;
  result.availableBytes = 0;
  result.freeBytes = 0;
  // The file count is reported as the largest int64 value.
  result.totalFiles = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  result.freeFiles = 0;
  return result;
}

void ProxyVolume::activate(const FSTaskOptions&, FSItemReply reply) { reply(rootItem_, FSError()); }

void ProxyVolume::mount(const FSTaskOptions&, FSVolumeReply reply) {
  mount();
  reply(FSError());
}

void ProxyVolume::mount() {
  try {
    // A failure to clear the replica's proxy states is logged, and the mount goes on.
    store_->proxies().resetProxies(descriptor_.driveId);
  } catch (const std::exception& e) {
    logger_.error("proxy_state_reset_failed", {LogField::priv("error", e.what())});
  }
  // The task holds the catalog, not the volume: a volume that goes away
  // leaves it to end at its next cancellation test.
  auto task = std::make_unique<std::jthread>(
      [catalog = catalog_](std::stop_token stop) { catalog->runPolling(stop); });
  {
    MutexLock lock(lock_);
    // A second mount replaces the running loop: the old loop is asked to stop and is detached
    // rather than joined.
    if (pollTask_) {
      pollTask_->request_stop();
      pollTask_->detach();
    }
    pollTask_ = std::move(task);
  }
  logger_.info("mount_proxies", {LogField::priv("drive", descriptor_.driveId)});
}

void ProxyVolume::cancelPolling() {
  std::unique_ptr<std::jthread> task;
  {
    MutexLock lock(lock_);
    // The task is taken out under the lock and stopped outside it.
    task = std::move(pollTask_);
  }
  if (!task) return;
  // Detaching before the unique_ptr goes away keeps the jthread destructor from joining.
  task->request_stop();
  // Nobody waits for the loop: a pass under way ends on its own.
  task->detach();
}

bool ProxyVolume::isPolling() const {
  MutexLock lock(lock_);
  return pollTask_ != nullptr;
}

void ProxyVolume::unmount(FSVoidReply reply) {
  cancelPolling();
  logger_.info("unmount_proxies", {LogField::priv("drive", descriptor_.driveId)});
  reply();
}

void ProxyVolume::synchronize(int, FSVolumeReply reply) { reply(FSError()); }

void ProxyVolume::deactivate(const FSTaskOptions&, FSVolumeReply reply) {
  cancelPolling();
  reply(FSError());
}

std::shared_ptr<ProxyItem> ProxyVolume::item(const std::string& nodeId) {
  // operator[] inserts an empty slot the first time a node is seen. The same ProxyItem is then
  // handed out for that node until it is reclaimed.
  std::shared_ptr<ProxyItem>& slot = items_[nodeId];
  if (!slot) slot = std::make_shared<ProxyItem>(nodeId);
  return slot;
}

void ProxyVolume::reclaimItem(std::shared_ptr<FSItem> item, FSVolumeReply reply) {
  if (auto proxyItem = std::dynamic_pointer_cast<ProxyItem>(item)) {
    // The root item has no node identifier and is never stored in items_.
    if (const std::optional<std::string>& nodeId = proxyItem->nodeId()) {
      MutexLock lock(lock_);
      auto found = items_.find(*nodeId);
      // An item registered for the node after this one was dropped stays.
      if (found != items_.end() && found->second == proxyItem) items_.erase(found);
    }
  }
  reply(FSError());
}

void ProxyVolume::startTask(std::function<void()> body) {
  tasks_.run([self = shared_from_this(), body = std::move(body)]() mutable {
    body();
    // The body and its captures are destroyed while self still holds the volume, and only then is
    // the volume reference dropped.
    body = nullptr;
    self.reset();
  });
}

}  // namespace varnel
