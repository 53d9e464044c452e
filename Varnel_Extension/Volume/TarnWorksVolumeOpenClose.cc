#include <cerrno>
#include <limits>
#include <system_error>

#include "Shared/Base/Error.h"
#include "Shared/Process/PosixErrorMapping.h"
#include "Shared/Records/TypedIdentifier.h"
#include "Shared/Replica/ReplicaStore.h"
#include "Varnel_Extension/Volume/StagingFileHandle.h"
#include "Varnel_Extension/Volume/TarnWorksVolume.h"

namespace varnel {

namespace {

void removeQuietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

}  // namespace

std::string TarnWorksVolume::stagedWritePath(const std::string& nodeId) {
  if (std::optional<std::string> path = store_->staging().prepareWrite(nodeId)) return *path;

  const std::optional<StorageNode> node = store_->nodes().resolvedNode(nodeId);
  if (!node) throw PosixError(ENOENT, "the file is gone");
  if (!node->contentVersionId || !node->sizeBytes) {
    throw PosixError(EROFS, "the file has no content to start a change from");
  }
  const std::filesystem::path path = stagingRoot_ / (makeUUIDString() + ".sparse");
  try {
    StagingFileHandle::createEmpty(path, *stagingFolderSync_);
  } catch (...) {
    throw PosixError(EIO, "cannot create a staging file");
  }
  std::string inUse;
  try {
    if (*node->sizeBytes >= 1) {
      StagingFileHandle(path, StagingFileHandle::Mode::write).setLengthAndSync(*node->sizeBytes);
    }
    inUse = store_->staging().beginWrite(nodeId, path.string(), node->contentVersionId,
                                         *node->sizeBytes);
  } catch (...) {
    removeQuietly(path);
    throw;
  }
  // Another change made the node's staged write first; ours is not needed.
  if (inUse != path.string()) removeQuietly(path);
  return inUse;
}

void TarnWorksVolume::setAttributes(FSItemSetAttributesRequest request,
                                    std::shared_ptr<FSItem> item, FSAttributesReply reply) {
  if (revokedGuard()) return reply(std::nullopt, EACCES);
  auto volumeItem = std::dynamic_pointer_cast<VolumeItem>(item);
  if (!volumeItem) return reply(std::nullopt, EINVAL);
  if (volumeItem->isRoot()) {
    // Mode and time changes are ignored on every item; refusing them on the
    // root alone would fail programs that restore times and modes of the
    // folder they unpack into (tar -x into the Drive). Its size stays refused.
    if (request.isValid(kFSItemAttributeSize)) return reply(std::nullopt, EINVAL);
    return reply(rootAttributes(), FSError());
  }
  startTask([this, volumeItem = std::move(volumeItem), request, reply = std::move(reply)] {
    truncate(*volumeItem, request, reply);
  });
}

void TarnWorksVolume::truncate(VolumeItem& item, FSItemSetAttributesRequest request,
                               const FSAttributesReply& reply) {
  try {
    if (revokedGuard()) return reply(std::nullopt, EACCES);
    const std::optional<std::string> nodeId = item.storedNodeId();
    std::optional<StorageNode> node;
    if (nodeId) node = store_->nodes().resolvedNode(*nodeId);
    if (!node) return reply(std::nullopt, ENOENT);
    // What the kernel is told, with the item's generation of the contents.
    auto told = [&item, this](const StorageNode& n) {
      FSItemAttributes a = attributes(n);
      giveContentGeneration(item, a);
      return a;
    };
    if (!request.isValid(kFSItemAttributeSize) || node->kind == StorageNodeKind::folder) {
      return reply(told(*node), FSError());
    }
    if (!writable()) return reply(std::nullopt, EROFS);
    // A size the replica cannot hold as a signed length would wrap negative.
    if (request.attributes.size >
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return reply(std::nullopt, EFBIG);
    }
    const auto size = static_cast<std::int64_t>(request.attributes.size);
    // Cutting a file short frees space: a full disk must not refuse it.
    bool resized = false;
    reserve_->freeingSpace([&] { resized = store_->staging().resizeStagedFile(*nodeId, size); });
    if (!resized) {
      stagedWritePath(*nodeId);
      if (revokedGuard()) return reply(std::nullopt, EACCES);
      if (!writable()) return reply(std::nullopt, EROFS);
      if (!store_->staging().resizeStagedFile(*nodeId, size)) return reply(std::nullopt, ENOENT);
    }
    makeStagingNamesDurable();
    request.consumedAttributes |= kFSItemAttributeSize;
    node = store_->nodes().resolvedNode(*nodeId);
    if (!node) return reply(std::nullopt, ENOENT);
    reply(told(*node), FSError());
  } catch (...) {
    reply(std::nullopt, FSError(posixError(std::current_exception())));
  }
}

void TarnWorksVolume::noteUnsyncedStagingName() {
  const std::uint64_t ticket = stagingFolderSync_->ticket();
  std::uint64_t seen = unsyncedStagingName_.load();
  while (seen < ticket && !unsyncedStagingName_.compare_exchange_weak(seen, ticket)) {
  }
}

void TarnWorksVolume::makeStagingNamesDurable() {
  if (const std::uint64_t ticket = unsyncedStagingName_.load()) {
    stagingFolderSync_->waitDurable(ticket);
  }
}

void TarnWorksVolume::openItem(std::shared_ptr<FSItem> item, FSVolumeOpenModes modes,
                               FSVolumeReply reply) {
  const auto volumeItem = std::dynamic_pointer_cast<VolumeItem>(item);
  // The open of a file its create just made: while nothing committed since,
  // the Drive's access, the node and its open upload are what the create
  // found and wrote, and reading them again would find the same.
  if (volumeItem && volumeItem->takeReadyByCreate(ReplicaConnection::commitsInProcess())) {
    return reply(FSError());
  }
  if ((modes & kFSVolumeOpenModeWrite) == 0) return reply(revokedGuard() ? EACCES : FSError());
  const ReplicaDriveHealth::Access drive = access();
  if (drive.revoked) return reply(EACCES);
  const std::optional<std::string> nodeId = volumeItem ? volumeItem->storedNodeId() : std::nullopt;
  if (!nodeId || *nodeId == kFinderRefreshMarkerNodeId) return reply(FSError());
  if (!drive.writesAllowed) return reply(EROFS);
  try {
    if (!store_->nodes().resolvedNode(*nodeId)) return reply(ENOENT);
    store_->staging().prepareWrite(*nodeId);
  } catch (...) {
    return reply(FSError(posixError(std::current_exception())));
  }
  reply(FSError());
}

void TarnWorksVolume::closeItem(std::shared_ptr<FSItem> item, FSVolumeOpenModes keptModes,
                                FSVolumeReply reply) {
  const auto volumeItem = std::dynamic_pointer_cast<VolumeItem>(item);
  if ((keptModes & kFSVolumeOpenModeWrite) != 0 || !volumeItem) return reply(FSError());
  // The last writer is gone: the staging file is closed, and a later open
  // reads the replica again.
  if (std::optional<std::string> nodeId = volumeItem->storedNodeId()) writeSessions_.end(*nodeId);
  try {
    MutexLock lock(items_.lock());
    finishWrite(volumeItem);
  } catch (...) {
    return reply(FSError(posixError(std::current_exception())));
  }
  reply(FSError());
}

void TarnWorksVolume::finishWrite(const std::shared_ptr<VolumeItem>& item) {
  const std::optional<std::string> nodeId = item->storedNodeId();
  if (!nodeId || *nodeId == kFinderRefreshMarkerNodeId) return;
  // An item that was reclaimed or replaced no longer speaks for the node.
  if (items_.registered(*nodeId) != item) return;
  store_->staging().markUploadReady(*nodeId);
}

}  // namespace varnel
