/*
 * Builds what the proxy volume shows of the replica. listDirectory has proxyEntries split a
 * folder's children into folders, proxy names and collisions. It refreshes the catalog's statuses
 * for the split's content versions and records the folder's collisions, then keeps the proxies the
 * catalog reports ready, sorted by proxy folder name. entry answers for one node by running the
 * same split over its siblings, with no refresh and no recording, so a lookup by identifier agrees
 * with the listing on which node owns a name. The attribute builders give the root, the refresh
 * marker and each entry owner-only modes and whole-second times.
 */
#include <algorithm>

#include "Shared/Process/ItemIdentifier.h"
#include "Shared/Replica/ReplicaStore.h"
#include "Varnel_Extension/Proxies/ProxyNames.h"
#include "Varnel_Extension/Proxies/ProxyVolume.h"
#include "Varnel_Extension/Volume/VolumeAttributes.h"
#include "Varnel_Extension/Volume/VolumeItem.h"

namespace varnel {

namespace {

// Allocated sizes are rounded up to this unit: a 5000-byte proxy reports allocSize 8192, and a
// 0-byte proxy reports 0.
constexpr std::uint64_t kAllocationUnit = 4096;

// Starts from ownedItemAttributes() and allows only the owner: 0700 for folders, since searching a
// folder needs the execute bit, and 0600 for files.
FSItemAttributes baseAttributes(FSItemType type) {
  FSItemAttributes attributes = ownedItemAttributes();
  attributes.type = type;
  attributes.mode = type == FSItemType::directory ? 0700 : 0600;
  return attributes;
}

// The content versions behind a split's proxy names, in the map's order.
std::vector<std::string> sourceVersions(const ProxySplit& split) {
  std::vector<std::string> versions;
  for (const auto& [name, source] : split.proxies) {
    // Sources without a content version are skipped, because the catalog is keyed by version;
    // listDirectory skips them the same way.
    if (source.contentVersionId) versions.push_back(*source.contentVersionId);
  }
  return versions;
}

}  // namespace

// Asked of the replica's health records on every call, so a revocation is seen by the next
// operation that checks it.
bool ProxyVolume::revoked() const { return store_->health().isRevoked(descriptor_.driveId); }

ProxyVolume::Listing ProxyVolume::listDirectory(const std::optional<std::string>& parentId) {
  // proxyEntries yields the folders, a map from each proxy name to the source that claims it, and
  // the names that more than one child claimed.
  const ProxySplit split = proxyEntries(store_->nodes().children(descriptor_.driveId, parentId));
  // The refresh runs before readyProxy is asked below, so a proxy that becomes ready in this
  // refresh is listed at once.
  catalog_->refreshStatuses(parentId, sourceVersions(split));
  // Runs on every listing; recordCollisions writes only when the folder's collisions differ from
  // those it recorded last.
  recordCollisions(split.collisions, parentId);
  Listing listing;
  for (const StorageNode& folder : split.folders) {
    listing.emplace_back(folder.name, FolderEntry{folder});
  }
  for (const auto& [name, source] : split.proxies) {
    // A proxy name appears only when its source has a content version and the catalog holds a
    // ready proxy for it. Pending proxies stay hidden until a later listing finds them ready.
    if (!source.contentVersionId) continue;
    if (std::optional<ProxyCatalog::Proxy> proxy = catalog_->readyProxy(*source.contentVersionId)) {
      listing.emplace_back(name, ProxyEntry{source, *proxy});
    }
  }
  // Folders were added first, so where proxyFolderNameLess orders neither of two names first, the
  // stable sort keeps the folder ahead of the proxy.
  std::stable_sort(listing.begin(), listing.end(), [](const auto& a, const auto& b) {
    return proxyFolderNameLess(a.first, b.first);
  });
  return listing;
}

std::optional<ProxyVolume::Entry> ProxyVolume::entry(const std::string& nodeId) {
  const std::optional<StorageNode> node = store_->nodes().node(nodeId);
  // A node missing from the replica is not shown.
  if (!node) return std::nullopt;
  if (node->kind == StorageNodeKind::folder) return FolderEntry{*node};
  const std::optional<std::string> name = proxyName(node->name);
  // A file that gives no proxy name, or that has no content version, has nothing to show.
  if (!name || !node->contentVersionId) return std::nullopt;
  const std::optional<ProxyCatalog::Proxy> proxy = catalog_->readyProxy(*node->contentVersionId);
  if (!proxy) return std::nullopt;
  // Shown only when no sibling (and no folder) claims the same name.
  const ProxySplit split =
      proxyEntries(store_->nodes().children(descriptor_.driveId, node->parentId));
  auto claimed = split.proxies.find(*name);
  // The name must map back to this very node. A file whose proxy is ready but whose name the split
  // gave to another node is hidden, just as the listing hides it.
  if (claimed == split.proxies.end() || claimed->second.id != node->id) return std::nullopt;
  return ProxyEntry{*node, *proxy};
}

void ProxyVolume::recordCollisions(
    const std::map<std::string, std::vector<std::string>>& collisions,
    const std::optional<std::string>& parentId) {
  {
    MutexLock lock(lock_);
    // The root level is keyed by the empty string. On a folder's first recording the insert stores
    // the collisions, even an empty set, and the write below goes ahead.
    auto [recorded, inserted] = recordedCollisions_.try_emplace(parentId.value_or(""), collisions);
    if (!inserted) {
      if (recorded->second == collisions) return;
      recorded->second = collisions;
    }
  }
  // The memo is updated under the lock before the write, and the lock is released first, because
  // it must not be held across a call into the replica.
  try {
    store_->proxies().recordProxyCollisions(descriptor_.driveId, parentId, collisions);
  } catch (...) {
    // Not written again until the folder's collisions change.
    logger_.error("proxy_collisions_persist_failed");
    return;
  }
  // The count is the number of colliding names, which are the map's keys, not the number of nodes
  // involved.
  if (!collisions.empty()) {
    logger_.notice("proxy_name_collisions",
                   {LogField::num("count", static_cast<std::int64_t>(collisions.size()))});
  }
}

FSItemAttributes ProxyVolume::rootAttributes() const {
  FSItemAttributes attributes = baseAttributes(FSItemType::directory);
  attributes.fileID = kFSItemIdentifierRootDirectory;
  attributes.parentID = kFSItemIdentifierParentOfRoot;
  // The root's times come from rootTimestamp_, so they stay the same from call to call.
  setAllTimes(attributes, rootTimestamp_);
  return attributes;
}

FSItemAttributes ProxyVolume::markerAttributes() const {
  FSItemAttributes attributes = baseAttributes(FSItemType::file);
  // The marker is reported as a file directly under the root, with the root's times.
  attributes.fileID = itemIdentifier(kFinderRefreshMarkerNodeId);
  attributes.parentID = kFSItemIdentifierRootDirectory;
  setAllTimes(attributes, rootTimestamp_);
  return attributes;
}

FSItemAttributes ProxyVolume::attributes(const Entry& entry) const {
  const auto* proxy = std::get_if<ProxyEntry>(&entry);
  const StorageNode& node = proxy ? proxy->source : std::get<FolderEntry>(entry).node;
  FSItemAttributes attributes = baseAttributes(proxy ? FSItemType::file : FSItemType::directory);
  if (proxy) {
    const std::int64_t size = proxy->proxy.byteSize.value_or(0);
    // A missing or non-positive byte size reports 0 bytes.
    attributes.size = size >= 1 ? static_cast<std::uint64_t>(size) : 0;
    attributes.allocSize =
        (attributes.size + kAllocationUnit - 1) / kAllocationUnit * kAllocationUnit;
    // The kernel keeps a proxy's cached pages while its manifest stays.
    const auto generation =
        static_cast<std::uint64_t>(std::hash<std::string>{}(proxy->proxy.manifestId.value_or("")));
    // A hash of 0 is mapped to 1, so the generation is never 0.
    attributes.contentGeneration = generation == 0 ? 1 : generation;
  }
  attributes.fileID = itemIdentifier(node.id);
  // A node with no parent sits at the volume's root.
  attributes.parentID =
      node.parentId ? itemIdentifier(*node.parentId) : kFSItemIdentifierRootDirectory;
  // Modify, change and access times all use the node's update time, truncated to whole seconds;
  // birth time uses its creation time.
  const timespec updated = wholeSeconds(node.updatedAt);
  attributes.modifyTime = updated;
  attributes.changeTime = updated;
  attributes.accessTime = updated;
  attributes.birthTime = wholeSeconds(node.createdAt);
  return attributes;
}

}  // namespace varnel
