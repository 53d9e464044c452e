#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "Shared/Base/Error.h"
#include "Shared/Process/ItemIdentifier.h"
#include "Shared/Replica/ReplicaStore.h"
#include "Shared/Support/Hash.h"
#include "Shared/Support/SyncPoint.h"
#include "Shared/Support/Text.h"
#include "Varnel_Extension/Volume/TarnWorksVolume.h"
#include "Varnel_Extension/Volume/VolumeAttributes.h"
#include "Varnel_Extension/Volume/VolumeChecks.h"

namespace varnel {

namespace {

constexpr std::uint64_t kAllocationUnit = 4096;

FSItemType itemType(const StorageNode& node) {
  return node.kind == StorageNodeKind::folder ? FSItemType::directory : FSItemType::file;
}

// Every field of every child in order: a listing that changes in any way
// (name, size, version, times) gets another verifier.
FSDirectoryVerifier listingVerifier(const std::vector<StorageNode>& children) {
  Hasher hasher;
  hasher.combine(children.size());
  for (const StorageNode& child : children) hasher.combine(child.hashValue());
  const auto verifier = static_cast<FSDirectoryVerifier>(hasher.finish());
  // 0 is what a caller passes before it has seen a listing.
  return verifier == kFSDirectoryVerifierInitial ? 1 : verifier;
}

}  // namespace

std::optional<std::string> TarnWorksVolume::currentNodeId(const VolumeItem& item) const {
  std::optional<std::string> stored = item.storedNodeId();
  if (!stored || *stored == kFinderRefreshMarkerNodeId) return stored;
  return store_->nodes().currentNodeId(*stored);
}

std::optional<std::string> TarnWorksVolume::mappedNodeId(const VolumeItem& item) const {
  std::optional<std::string> stored = item.storedNodeId();
  if (!stored || *stored == kFinderRefreshMarkerNodeId) return stored;
  return store_->nodes().mappedNodeId(*stored);
}

bool TarnWorksVolume::revokedGuard() const {
  // Only the process serving a Drive marks it revoked (the host writes "0"
  // alone, as it records a listed Drive's permission): found not revoked, it
  // stays so while this process commits no change of the replica's metadata.
  // Counted before the read, so a revocation that commits meanwhile is read
  // again next time.
  const std::uint64_t metadataCommits = ReplicaConnection::metadataCommitsInProcess();
  if (notRevokedAt_.load(std::memory_order_acquire) == metadataCommits + 1) return false;
  if (store_->health().isRevoked(descriptor_.driveId)) return true;
  notRevokedAt_.store(metadataCommits + 1, std::memory_order_release);
  return false;
}

bool TarnWorksVolume::writable() const {
  return store_->health().allowsWrites(descriptor_.driveId, descriptor_.permission);
}

bool TarnWorksVolume::hidesIncoming(std::string_view name) const {
  if (!IncomingNames::isIncoming(name)) return false;
  MutexLock lock(incomingLock_);
  return !incoming_ || !incoming_->owns(name);
}

ReplicaDriveHealth::Access TarnWorksVolume::access() const {
  return store_->health().access(descriptor_.driveId, descriptor_.permission);
}

FSItemAttributes TarnWorksVolume::rootAttributes() const { return rootAttributes(writable()); }

FSItemAttributes TarnWorksVolume::rootAttributes(bool driveWritable) const {
  FSItemAttributes attributes = ownedItemAttributes();
  attributes.type = FSItemType::directory;
  attributes.mode = driveWritable ? 0700 : 0500;
  attributes.size = 0;
  attributes.allocSize = 0;
  attributes.fileID = kFSItemIdentifierRootDirectory;
  attributes.parentID = kFSItemIdentifierParentOfRoot;
  setAllTimes(attributes, rootTimestamp_);
  return attributes;
}

FSItemAttributes TarnWorksVolume::refreshMarkerAttributes() const {
  FSItemAttributes attributes = ownedItemAttributes();
  attributes.type = FSItemType::file;
  attributes.mode = 0600;
  attributes.size = 0;
  attributes.allocSize = 0;
  attributes.fileID = itemIdentifier(kFinderRefreshMarkerNodeId);
  attributes.parentID = kFSItemIdentifierRootDirectory;
  setAllTimes(attributes, rootTimestamp_);
  return attributes;
}

FSItemAttributes TarnWorksVolume::attributes(const StorageNode& node) const {
  return attributes(node, writable());
}

FSItemAttributes TarnWorksVolume::attributes(const StorageNode& node, bool driveWritable) const {
  // Only a file is ever staged; a folder's attributes (asked after every
  // create in it) need no read of the upload rows, which goes through the
  // writer's lock.
  if (node.kind == StorageNodeKind::folder) return attributes(node, driveWritable, nullptr);
  const std::optional<std::string> staged = store_->staging().latestUploadPath(node.id);
  return attributes(node, driveWritable, staged ? &*staged : nullptr);
}

FSItemAttributes TarnWorksVolume::attributes(const StorageNode& node, bool driveWritable,
                                             const std::string* staged) const {
  FSItemAttributes attributes = ownedItemAttributes();
  const bool folder = node.kind == StorageNodeKind::folder;
  attributes.type = itemType(node);
  attributes.mode = 0400 | (driveWritable ? 0200 : 0) | (folder ? 0100 : 0);

  std::uint64_t size =
      node.sizeBytes && *node.sizeBytes > 0 ? static_cast<std::uint64_t>(*node.sizeBytes) : 0;
  // The kernel keeps a file's cached pages while this stays the same: the
  // service's version and size, and which staged copy (if any) the reads
  // come from. Writes to a staged copy go through the kernel, whose pages
  // follow them, so they do not change it; a staged copy that appears, is
  // replaced or goes away (committed, discarded, forked) does.
  Hasher contents;
  contents.combine(node.contentVersionId).combine(node.sizeBytes);
  timespec modified = wholeSeconds(node.updatedAt);
  // A locally edited file shows its staged length before the change
  // reaches the service, and the time of its last local change: every write
  // and size change goes to the staged copy and moves its modification
  // time, so tools that compare times (make, rsync) see the change. Once
  // the change commits, the staged copy goes and the service's time shows.
  if (staged) {
    struct stat status {};
    if (::stat(staged->c_str(), &status) != 0) {
      throw PosixError(errno, "the staged file cannot be read");
    }
    size = static_cast<std::uint64_t>(status.st_size);
    contents.combine(*staged).combine(static_cast<std::uint64_t>(status.st_ino));
    if (std::tie(status.st_mtim.tv_sec, status.st_mtim.tv_nsec) >
        std::tie(modified.tv_sec, modified.tv_nsec)) {
      modified = status.st_mtim;
    }
  }
  // The hash stands in for the generation until the item's own is given
  // for it (giveContentGeneration).
  if (!folder) {
    const auto generation = static_cast<std::uint64_t>(contents.finish());
    attributes.contentGeneration = generation == 0 ? 1 : generation;
  }
  attributes.size = size;
  attributes.allocSize = (size + kAllocationUnit - 1) / kAllocationUnit * kAllocationUnit;
  attributes.fileID = itemIdentifier(node.id);
  attributes.parentID = node.parentId ? itemIdentifier(*node.parentId) : kRootItemIdentifier;
  attributes.modifyTime = modified;
  attributes.changeTime = attributes.modifyTime;
  attributes.accessTime = attributes.modifyTime;
  attributes.birthTime = wholeSeconds(node.createdAt);
  return attributes;
}

void TarnWorksVolume::giveContentGeneration(VolumeItem& item, FSItemAttributes& attributes) {
  if (attributes.type != FSItemType::file || attributes.contentGeneration == 0) return;
  attributes.contentGeneration = item.contentGeneration(attributes.contentGeneration);
}

void TarnWorksVolume::getAttributes(const FSItemGetAttributesRequest&, std::shared_ptr<FSItem> item,
                                    FSAttributesReply reply) {
  std::optional<FSItemAttributes> found;
  FSError error;
  // Its reads share one snapshot; the reply goes out after the store is
  // let go.
  store_->connection().readTogether([&] {
    const ReplicaDriveHealth::Access drive = access();
    if (drive.revoked) {
      error = FSError(EACCES);
      return;
    }
    auto volumeItem = std::dynamic_pointer_cast<VolumeItem>(item);
    if (!volumeItem) {
      error = FSError(EINVAL);
      return;
    }
    try {
      const std::optional<std::string> nodeId = volumeItem->storedNodeId();
      if (!nodeId) {
        found = rootAttributes(drive.writesAllowed);
      } else if (*nodeId == kFinderRefreshMarkerNodeId) {
        found = refreshMarkerAttributes();
      } else if (const std::optional<StorageNode> node = store_->nodes().resolvedNode(*nodeId)) {
        found = attributes(*node, drive.writesAllowed);
        giveContentGeneration(*volumeItem, *found);
      } else {
        error = FSError(ENOENT);
      }
    } catch (...) {
      error = FSError(std::current_exception());
    }
  });
  if (error) found.reset();
  reply(found, error);
}

std::optional<StorageNode> TarnWorksVolume::childNamed(const std::optional<std::string>& folderId,
                                                       const std::string& wanted) {
  // The exact name comes first, through the name index: in a folder that
  // holds "café" both precomposed and decomposed, each name is its own file.
  std::vector<StorageNode> exact =
      store_->nodes().liveNodesNamed(descriptor_.driveId, folderId, wanted);
  if (!exact.empty()) return store_->nodes().preferredNode(exact);
  for (const auto& [id, name] :
       store_->nodes().equivalentNameCandidates(descriptor_.driveId, folderId, wanted)) {
    if (!text::canonicallyEqual(name, wanted)) continue;
    // A service name that is no single path component must never reach
    // the kernel as one.
    if (!isServableName(name)) {
      logger_.notice("unservable_name_skipped", {LogField::priv("node", id)});
      continue;
    }
    if (std::optional<StorageNode> node = store_->nodes().node(id)) return node;
  }
  return std::nullopt;
}

void TarnWorksVolume::lookupItem(const FSFileName& name, std::shared_ptr<FSItem> directory,
                                 FSItemAndNameReply reply) {
  auto folder = std::dynamic_pointer_cast<VolumeItem>(directory);
  bool revoked = false;
  std::optional<StorageNode> child;
  std::exception_ptr failure;
  // Its reads share one snapshot; the reply goes out after the store is
  // let go. A folder whose create committed while they ran may be named by
  // an identifier the snapshot does not know yet (or no longer): then no
  // child was found only because the folder was not.
  store_->connection().readTogetherAgreeing([&] {
    child.reset();
    failure = nullptr;
    revoked = revokedGuard();
    TEST_SYNC_POINT("TarnWorksVolume::folderReadBegun");
    if (revoked || !folder) return true;
    try {
      const std::string wanted = validateName(name, true);
      if (wanted.starts_with(kFinderRefreshPrefix) || hidesIncoming(wanted)) return true;
      // The map without the writer's lock: a lookup waiting for it would keep
      // every read behind it waiting for a create's commit too. Where the
      // map and the snapshot disagree the folder is not found, and the reads
      // run again under the lock.
      const std::optional<std::string> folderId = mappedNodeId(*folder);
      child = childNamed(folderId, wanted);
      return child || !folderId || store_->nodes().node(*folderId).has_value();
    } catch (...) {
      failure = std::current_exception();
      return true;
    }
  });
  if (revoked) return reply(nullptr, std::nullopt, FSError(EACCES));
  if (!folder) return reply(nullptr, std::nullopt, FSError(ENOTDIR));
  if (failure) return reply(nullptr, std::nullopt, FSError(failure));
  if (!child) return reply(nullptr, std::nullopt, FSError(ENOENT));
  std::shared_ptr<VolumeItem> found;
  {
    MutexLock lock(items_.lock());
    found = items_.item(child->id);
  }
  reply(found, FSFileName(child->name), FSError());
}

void TarnWorksVolume::reclaimItem(std::shared_ptr<FSItem> item, FSVolumeReply reply) {
  // A file just created is on its way to the kernel with the create's
  // reply (its open comes next): a reclaim meanwhile comes from a request
  // that let go of it before the kernel took it (a listing that held it),
  // and must not unregister it, or its writer's close would finish nothing
  // and a later lookup would make a second item of the node.
  if (auto volumeItem = std::dynamic_pointer_cast<VolumeItem>(item);
      volumeItem && !volumeItem->awaitsCreateOpen()) {
    items_.reclaim(volumeItem);
  }
  reply(FSError());
}

void TarnWorksVolume::enumerateDirectory(std::shared_ptr<FSItem> directory,
                                         FSDirectoryCookie cookie, FSDirectoryVerifier verifier,
                                         std::optional<FSItemGetAttributesRequest> attributes,
                                         std::shared_ptr<FSDirectoryEntryPacker> packer,
                                         FSEnumerateReply reply) {
  auto folder = std::dynamic_pointer_cast<VolumeItem>(directory);
  std::optional<std::string> folderNodeId;
  std::vector<StorageNode> children;
  std::unordered_map<std::string, std::string> stagedPaths;
  std::optional<StorageNode> folderNode;
  bool revoked = false;
  bool driveWritable = false;
  std::exception_ptr failure;
  // A listing's reads share one snapshot; the entries are packed after the
  // store is let go. A folder whose create committed while they ran may be
  // named by an identifier the snapshot does not know yet (or no longer),
  // which would list it empty and then as gone.
  store_->connection().readTogetherAgreeing([&] {
    failure = nullptr;
    folderNode.reset();
    revoked = revokedGuard();
    TEST_SYNC_POINT("TarnWorksVolume::folderReadBegun");
    if (revoked || !folder) return true;
    try {
      folderNodeId = currentNodeId(*folder);
      if (folderNodeId) {
        folderNode = store_->nodes().node(*folderNodeId);
        if (!folderNode) return false;
      }
      children = store_->nodes().children(descriptor_.driveId, folderNodeId);
      stagedPaths.clear();
      if (attributes) {
        stagedPaths =
            store_->staging().latestUploadPathsOfChildren(descriptor_.driveId, folderNodeId);
      }
    } catch (...) {
      failure = std::current_exception();
      return true;
    }
    driveWritable = attributes && writable();
    return true;
  });
  if (revoked) return reply(verifier, FSError(EACCES));
  if (!folder) return reply(verifier, FSError(ENOTDIR));
  if (failure) return reply(verifier, FSError(failure));
  const FSDirectoryVerifier listing = listingVerifier(children);
  if (verifier != kFSDirectoryVerifierInitial && verifier != listing) {
    return reply(listing, FSError(ESTALE));
  }

  const std::uint64_t start = cookie;
  const std::uint64_t dots = attributes ? 0 : 2;
  const std::uint64_t total = dots + children.size();
  if (start > total) return reply(listing, FSError(EINVAL));

  const FSItemIdentifier folderId =
      folderNodeId ? itemIdentifier(*folderNodeId) : kFSItemIdentifierRootDirectory;
  FSItemIdentifier parentId = kFSItemIdentifierRootDirectory;
  if (folderNodeId) {
    if (!folderNode) return reply(listing, FSError(ENOENT));
    parentId = folderNode->parentId ? itemIdentifier(*folderNode->parentId)
                                    : kFSItemIdentifierRootDirectory;
  }

  for (std::uint64_t i = start; i < total; ++i) {
    if (i < dots) {
      const bool self = i == 0;
      if (!packer->packEntry(FSFileName::fromString(self ? "." : ".."), FSItemType::directory,
                             self ? folderId : parentId, i + 1)) {
        break;
      }
      continue;
    }
    const StorageNode& child = children[i - dots];
    // The position still counts, so cookies stay positions in the listing.
    if (!isServableName(child.name)) {
      logger_.notice("unservable_name_skipped", {LogField::priv("node", child.id)});
      continue;
    }
    // A copy being brought in is shown once it is whole, under its name.
    if (IncomingNames::isIncoming(child.name)) continue;
    std::optional<FSItemAttributes> childAttributes;
    std::shared_ptr<VolumeItem> childItem;
    if (attributes) {
      try {
        const auto staged = stagedPaths.find(child.id);
        if (staged == stagedPaths.end()) {
          childAttributes = this->attributes(child, driveWritable, nullptr);
        } else {
          try {
            childAttributes = this->attributes(child, driveWritable, &staged->second);
          } catch (const PosixError&) {
            // The change committed (or was replaced) since the listing read
            // its staged copies: ask for this node's current one.
            childAttributes = this->attributes(child, driveWritable);
          }
        }
      } catch (...) {
        return reply(verifier, FSError(std::current_exception()));
      }
      // The entry names the node's item as a lookup of its name would,
      // since the kernel takes an entry with attributes as a lookup.
      {
        MutexLock lock(items_.lock());
        childItem = items_.item(child.id);
      }
      giveContentGeneration(*childItem, *childAttributes);
    }
    if (!packer->packEntry(FSFileName(child.name), itemType(child), itemIdentifier(child.id), i + 1,
                           childAttributes ? &*childAttributes : nullptr, childItem)) {
      break;
    }
  }
  reply(listing, FSError());
}

}  // namespace varnel
