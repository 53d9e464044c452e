#include <cerrno>
#include <system_error>

#include "Shared/Base/Error.h"
#include "Shared/Process/PosixErrorMapping.h"
#include "Shared/Records/TypedIdentifier.h"
#include "Shared/Replica/ReplicaStore.h"
#include "Varnel_Extension/Volume/TarnWorksVolume.h"

namespace varnel {

namespace {

std::optional<std::string> nodeIdOf(const std::shared_ptr<VolumeItem>& item) {
  return item ? item->storedNodeId() : std::nullopt;
}

FSError replicaFailure() { return FSError(posixError(std::current_exception())); }

}  // namespace

void TarnWorksVolume::createItem(const FSFileName& name, FSItemType type,
                                 std::shared_ptr<FSItem> directory,
                                 const FSItemSetAttributesRequest&, FSItemAndNameReply reply) {
  Created created = create(name, type, directory, false);
  reply(std::move(created.item), std::move(created.name), created.error);
}

void TarnWorksVolume::createFile(const FSFileName& name, std::shared_ptr<FSItem> directory,
                                 const FSItemSetAttributesRequest&, FSCreatedFileReply reply) {
  Created created = create(name, FSItemType::file, directory, true);
  reply(std::move(created.item), std::move(created.attributes), created.error);
}

TarnWorksVolume::Created TarnWorksVolume::create(const FSFileName& name, FSItemType type,
                                                 const std::shared_ptr<FSItem>& directory,
                                                 bool withAttributes) {
  const auto failed = [](FSError error) {
    return Created{nullptr, std::nullopt, std::nullopt, std::move(error)};
  };
  if (revokedGuard()) return failed(EACCES);
  auto parent = std::dynamic_pointer_cast<VolumeItem>(directory);
  if (!parent) return failed(ENOTDIR);

  if (type == FSItemType::file) {
    std::optional<std::string> decoded;
    try {
      decoded = validateName(name, true);
    } catch (...) {
      // Nothing is dropped: an undecodable name is refused below, where its
      // error is the reply.
    }
    if (decoded && decoded->starts_with(kFinderRefreshPrefix)) {
      Created marker{std::make_shared<VolumeItem>(std::string(kFinderRefreshMarkerNodeId)), name,
                     std::nullopt, FSError()};
      if (withAttributes) marker.attributes = refreshMarkerAttributes();
      return marker;
    }
  }
  if (type != FSItemType::file && type != FSItemType::directory) return failed(ENOTSUP);
  std::string text;
  try {
    text = validateName(name, true);
  } catch (...) {
    return failed(FSError(std::current_exception()));
  }
  const std::optional<std::string> parentId = parent->storedNodeId();
  if (isRefusedName(text, !parentId.has_value()) || hidesIncoming(text)) return failed(EACCES);

  const bool isFolder = type == FSItemType::directory;
  std::filesystem::path stagingFile;
  if (!isFolder) {
    // The create is durable through the replica's row alone: the folder is
    // synchronized before the first bytes or size of the file are
    // acknowledged (a supplied file's name already is), and a power cut
    // before that loses only an empty file's name, which the next mount
    // makes again. A create then costs one sync.
    StagingFileSupply::Taken taken;
    try {
      taken = stagingSupply_->take();
    } catch (...) {
      return failed(EIO);
    }
    stagingFile = std::move(taken.path);
    if (!taken.durable) noteUnsyncedStagingName();
  }
  StorageNode node;
  std::uint64_t committedAt = 0;
  try {
    // Whether the Drive takes writes is read once, by the create under its
    // hold (EROFS when not): a read of its own before would cost a snapshot
    // on the reader to answer what the create reads again anyway.
    node = store_->nodes().createItem(
        descriptor_.driveId, parentId, text,
        isFolder ? StorageNodeKind::folder : StorageNodeKind::file,
        isFolder ? std::nullopt : std::optional<std::string>(stagingFile.string()), &committedAt,
        [this] { store_->health().requireWritable(descriptor_.driveId, descriptor_.permission); });
  } catch (...) {
    removeStagingFileIfUncommitted(isFolder, false, stagingFile);
    return failed(replicaFailure());
  }
  Created created{nullptr, FSFileName::fromString(node.name), std::nullopt, FSError()};
  if (withAttributes) {
    // The node as written, its staged copy the file just made: what reading
    // them back would give, without the reads. The create committed, so the
    // Drive took writes.
    const std::string staged = stagingFile.string();
    try {
      created.attributes = attributes(node, true, isFolder ? nullptr : &staged);
    } catch (...) {
      return failed(FSError(std::current_exception()));
    }
  }
  MutexLock lock(items_.lock());
  created.item = items_.item(node.id);
  if (created.attributes) giveContentGeneration(*created.item, *created.attributes);
  // A file's create is followed by its open in the same request (or, should
  // that reply fail, by the item's reclaim).
  if (withAttributes && !isFolder) created.item->noteReadyByCreate(committedAt);
  return created;
}

void TarnWorksVolume::removeStagingFileIfUncommitted(bool isFolder, bool committed,
                                                     const std::filesystem::path& stagingFile) {
  if (isFolder || committed) return;
  std::error_code ignored;
  std::filesystem::remove(stagingFile, ignored);
}

void TarnWorksVolume::removeItem(std::shared_ptr<FSItem> item, const FSFileName&,
                                 std::shared_ptr<FSItem>, FSVolumeReply reply) {
  if (revokedGuard()) return reply(EACCES);
  const auto volumeItem = std::dynamic_pointer_cast<VolumeItem>(item);
  const std::optional<std::string> nodeId = nodeIdOf(volumeItem);
  if (nodeId == kFinderRefreshMarkerNodeId) return reply(FSError());
  if (!writable()) return reply(EROFS);
  if (!nodeId) return reply(EINVAL);
  try {
    {
      MutexLock lock(items_.lock());
      if (acceptSafeSaveReplacement(*nodeId)) return reply(FSError());
    }
    const std::optional<StorageNode> node = store_->nodes().resolvedNode(*nodeId);
    if (node && node->kind == StorageNodeKind::folder &&
        !store_->nodes().children(descriptor_.driveId, node->id).empty()) {
      return reply(ENOTEMPTY);
    }
    // Removing is how a user frees space: a full disk must not refuse it.
    reserve_->freeingSpace([&] { store_->nodes().removeNode(*nodeId); });
  } catch (...) {
    return reply(replicaFailure());
  }
  reserve_->replenish();
  reply(FSError());
}

bool TarnWorksVolume::acceptSafeSaveReplacement(const std::string& removing) {
  const std::optional<ReplicaQueue::NodeIdReplacement> replaced =
      store_->queue().acceptSafeSaveReplacement(removing);
  if (!replaced) return false;
  const std::string& removedId = replaced->first;
  const std::string& survivorId = replaced->second;
  // The item displaced is the temporary file being removed: whoever still
  // holds that open must not write into the saved document.
  items_.handOver(items_.registered(removedId), survivorId, removedId,
                  {removedId, survivorId, removing});
  return true;
}

void TarnWorksVolume::renameItem(std::shared_ptr<FSItem> item, std::shared_ptr<FSItem>,
                                 const FSFileName& sourceName, const FSFileName& destinationName,
                                 std::shared_ptr<FSItem> destinationDirectory,
                                 std::shared_ptr<FSItem> overItem, FSNameReply reply) {
  if (revokedGuard()) return reply(std::nullopt, EACCES);
  if (!writable()) return reply(std::nullopt, EROFS);
  const auto moved = std::dynamic_pointer_cast<VolumeItem>(item);
  const std::optional<std::string> nodeId = nodeIdOf(moved);
  const auto destination = std::dynamic_pointer_cast<VolumeItem>(destinationDirectory);
  if (!nodeId || !destination) return reply(std::nullopt, EINVAL);
  std::string newName;
  try {
    validateName(sourceName, true);
    newName = validateName(destinationName, true);
  } catch (...) {
    return reply(std::nullopt, FSError(std::current_exception()));
  }
  // An item under an incoming name is neither shown nor sent: nothing of
  // the user's may take one.
  if (IncomingNames::isIncoming(newName)) return reply(std::nullopt, EACCES);

  try {
    if (!overItem) {
      store_->nodes().renameOrMove(*nodeId, destination->storedNodeId(), newName);
      return reply(FSFileName::fromString(newName), FSError());
    }
    const auto replaced = std::dynamic_pointer_cast<VolumeItem>(overItem);
    const std::optional<std::string> targetStoredId = nodeIdOf(replaced);
    if (!targetStoredId) return reply(std::nullopt, EEXIST);
    // Either item may still hold the identifier its create had before it
    // committed as another; the replica knows the node only by the new one.
    const std::string sourceId = *currentNodeId(*moved);
    const std::string targetId = *currentNodeId(*replaced);
    // Renaming a file over itself changes nothing (as rename(2) promises);
    // handed to the replica it would replace the node with itself.
    if (targetId == sourceId) return reply(FSFileName::fromString(newName), FSError());
    const std::optional<StorageNode> source = store_->nodes().node(sourceId);
    const std::optional<StorageNode> target = store_->nodes().node(targetId);
    if (!source || !target) return reply(std::nullopt, ENOENT);
    const bool sourceIsFolder = source->kind == StorageNodeKind::folder;
    const bool targetIsFolder = target->kind == StorageNodeKind::folder;
    if (!sourceIsFolder && targetIsFolder) return reply(std::nullopt, EISDIR);
    if (sourceIsFolder && !targetIsFolder) return reply(std::nullopt, ENOTDIR);
    if (sourceIsFolder) {
      store_->queue().acceptDirectoryReplacement(sourceId, targetId);
    } else {
      MutexLock lock(items_.lock());
      const ReplicaQueue::NodeIdReplacement accepted =
          store_->queue().acceptAtomicReplacement(sourceId, targetId);
      const std::string& goneId = accepted.first;
      // The replaced file is gone for everyone who still holds it open: its
      // item takes the moved file's former identifier, which names no node
      // any more, so a late write through it fails instead of landing in
      // the content that replaced it. Its keys go, the one a re-key still
      // due would move included.
      items_.handOver(moved, accepted.second, goneId,
                      {*nodeId, goneId, *targetStoredId, targetId, accepted.second});
      replaced->setStoredNodeId(goneId);
    }
  } catch (...) {
    return reply(std::nullopt, replicaFailure());
  }
  reply(FSFileName::fromString(newName), FSError());
}

}  // namespace varnel
