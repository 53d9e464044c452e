/*
 * Carries out the file system's item operations for the read-only proxy volume. Read-side
 * operations check revocation and the item on the calling thread, then hand the replica and
 * catalog work to startTask and reply from there. Changes are refused at once through
 * refuseChange, except that the Finder refresh marker may be created, opened for writing and
 * removed. Items are ProxyItems keyed by node identifier, and an item with no node identifier is
 * the root. Lookups and attribute-bearing enumerations take lock_ only to fetch or register an
 * item, after listDirectory has returned. Directory verifiers hash the listing, so a changed
 * listing makes a continued enumeration fail with ESTALE.
 */
#include <algorithm>
#include <cerrno>
#include <random>

#include "Shared/Base/Error.h"
#include "Shared/Process/ItemIdentifier.h"
#include "Shared/Process/PosixErrorMapping.h"
#include "Shared/Replica/ReplicaStore.h"
#include "Shared/Support/Hash.h"
#include "Shared/Support/Text.h"
#include "Varnel_Extension/BlockCache/BlockCache.h"
#include "Varnel_Extension/Proxies/ProxyNames.h"
#include "Varnel_Extension/Proxies/ProxyVolume.h"
#include "Varnel_Extension/Volume/VolumeChecks.h"
#include "Varnel_Extension/Volume/VolumeItem.h"

namespace varnel {

namespace {

const std::string kMarkerNodeId(kFinderRefreshMarkerNodeId);

// The root item has no node identifier, so it never matches.
bool isMarker(const ProxyItem& item) { return item.nodeId() == kMarkerNodeId; }

std::shared_ptr<ProxyItem> asProxyItem(const std::shared_ptr<FSItem>& item) {
  return std::dynamic_pointer_cast<ProxyItem>(item);
}

const std::string& nodeIdOf(const ProxyVolume::Entry& entry) {
  // A proxy entry is keyed by its source file's node identifier, so the item of a proxy is the
  // item of that source file.
  if (const auto* proxy = std::get_if<ProxyVolume::ProxyEntry>(&entry)) return proxy->source.id;
  return std::get<ProxyVolume::FolderEntry>(entry).node.id;
}

// Equal listings give equal verifiers within one process; the seed differs
// from process to process.
FSDirectoryVerifier listingVerifier(const ProxyVolume::Listing& listing) {
  static const std::size_t seed = std::random_device{}();
  Hasher hasher;
  hasher.combine(seed);
  for (const auto& [name, entry] : listing) {
    hasher.combine(name).combine(nodeIdOf(entry));
    const auto* proxy = std::get_if<ProxyVolume::ProxyEntry>(&entry);
    // The manifest is hashed as well, so a proxy whose manifest changes yields a new verifier even
    // when its names and nodes stay the same.
    hasher.combine(proxy ? proxy->proxy.manifestId : std::optional<std::string>());
  }
  const auto verifier = static_cast<FSDirectoryVerifier>(hasher.finish());
  // The initial verifier value is avoided, so a real verifier is never mistaken for the start of a
  // fresh enumeration.
  return verifier == kFSDirectoryVerifierInitial ? 1 : verifier;
}

}  // namespace

FSError ProxyVolume::refuseChange() const { return FSError(revoked() ? EACCES : EROFS); }

void ProxyVolume::getAttributes(const FSItemGetAttributesRequest&, std::shared_ptr<FSItem> item,
                                FSAttributesReply reply) {
  // Revocation is checked first, so even the root's attributes fail with EACCES on a revoked
  // Drive.
  if (revoked()) return reply(std::nullopt, FSError(EACCES));
  const std::shared_ptr<ProxyItem> proxyItem = asProxyItem(item);
  if (!proxyItem) return reply(std::nullopt, FSError(EINVAL));
  if (!proxyItem->nodeId()) return reply(rootAttributes(), FSError());
  if (isMarker(*proxyItem)) return reply(markerAttributes(), FSError());
  // The task looks the node up afresh. An item whose node is gone, or whose proxy is no longer
  // ready or no longer owns its name, answers ENOENT.
  startTask([this, nodeId = *proxyItem->nodeId(), reply = std::move(reply)] {
    try {
      const std::optional<Entry> found = entry(nodeId);
      if (!found) return reply(std::nullopt, FSError(ENOENT));
      reply(attributes(*found), FSError());
    } catch (...) {
      // posixError turns whatever was thrown into an errno for the reply.
      reply(std::nullopt, FSError(posixError(std::current_exception())));
    }
  });
}

void ProxyVolume::setAttributes(FSItemSetAttributesRequest, std::shared_ptr<FSItem>,
                                FSAttributesReply reply) {
  reply(std::nullopt, refuseChange());
}

void ProxyVolume::lookupItem(const FSFileName& name, std::shared_ptr<FSItem> directory,
                             FSItemAndNameReply reply) {
  if (revoked()) return reply(nullptr, std::nullopt, FSError(EACCES));
  const std::shared_ptr<ProxyItem> folder = asProxyItem(directory);
  const std::string& wanted = name.data();
  // Names that are not valid UTF-8, and names with the refresh prefix, never match. The marker is
  // only created and removed, never looked up.
  if (!folder || !text::isValidUTF8(wanted) || wanted.starts_with(kFinderRefreshPrefix)) {
    return reply(nullptr, std::nullopt, FSError(ENOENT));
  }
  startTask([this, parentId = folder->nodeId(), wanted, reply = std::move(reply)] {
    try {
      // A lookup lists the whole folder, so it refreshes statuses and records collisions just as
      // an enumeration does. It matches through sameProxyFolderName and replies with the name as
      // listed.
      const Listing listing = listDirectory(parentId);
      auto found = std::find_if(listing.begin(), listing.end(), [&](const auto& pair) {
        return sameProxyFolderName(pair.first, wanted);
      });
      if (found == listing.end()) return reply(nullptr, std::nullopt, FSError(ENOENT));
      std::shared_ptr<ProxyItem> looked;
      {
        // The lock covers only item(), so it is never held across listDirectory or the reply.
        MutexLock lock(lock_);
        looked = item(nodeIdOf(found->second));
      }
      reply(looked, FSFileName(found->first), FSError());
    } catch (...) {
      reply(nullptr, std::nullopt, FSError(posixError(std::current_exception())));
    }
  });
}

void ProxyVolume::enumerateDirectory(std::shared_ptr<FSItem> directory, FSDirectoryCookie cookie,
                                     FSDirectoryVerifier verifier,
                                     std::optional<FSItemGetAttributesRequest> attributesRequest,
                                     std::shared_ptr<FSDirectoryEntryPacker> packer,
                                     FSEnumerateReply reply) {
  if (revoked()) return reply(verifier, FSError(EACCES));
  const std::shared_ptr<ProxyItem> folder = asProxyItem(directory);
  if (!folder) return reply(verifier, FSError(ENOTDIR));
  startTask([this, folderId = folder->nodeId(), cookie, verifier,
             withAttributes = attributesRequest.has_value(), packer = std::move(packer),
             reply = std::move(reply)] {
    Listing listing;
    // These defaults serve the root, where both "." and ".." name the root itself.
    FSItemIdentifier self = kFSItemIdentifierRootDirectory;
    FSItemIdentifier parent = kFSItemIdentifierRootDirectory;
    try {
      listing = listDirectory(folderId);
      const FSDirectoryVerifier current = listingVerifier(listing);
      // The initial verifier starts a fresh enumeration. Any other verifier must match the current
      // listing; otherwise ESTALE is returned along with the current verifier.
      if (verifier != kFSDirectoryVerifierInitial && verifier != current) {
        return reply(current, FSError(ESTALE));
      }
      if (folderId) {
        const std::optional<StorageNode> node = store_->nodes().node(*folderId);
        if (!node) return reply(verifier, FSError(ENOENT));
        self = itemIdentifier(*folderId);
        parent = node->parentId ? itemIdentifier(*node->parentId) : kFSItemIdentifierRootDirectory;
      }
    } catch (...) {
      return reply(verifier, FSError(posixError(std::current_exception())));
    }
    // Cookies are positions. Without attributes, cookie 0 is ".", 1 is ".." and 2 is the first
    // listed entry. With attributes there are no dots, and cookie 0 is the first entry. Each
    // packed entry carries index + 1 as the next cookie.
    const std::uint64_t dots = withAttributes ? 0 : 2;
    const std::uint64_t count = dots + listing.size();
    // A cookie equal to count is accepted and packs nothing. For example, three entries without
    // attributes give count 5: cookie 5 replies empty, and cookie 6 is EINVAL.
    if (cookie > count) return reply(verifier, FSError(EINVAL));
    for (std::uint64_t index = cookie; index < count; ++index) {
      if (index < dots) {
        if (!packer->packEntry(FSFileName::fromString(index == 0 ? "." : ".."),
                               FSItemType::directory, index == 0 ? self : parent, index + 1)) {
          break;
        }
        continue;
      }
      const auto& [name, entry] = listing[index - dots];
      // A name that is no single path component never reaches the kernel;
      // its position still counts, so cookies stay positions.
      if (!isServableName(name)) continue;
      const bool isProxy = std::holds_alternative<ProxyEntry>(entry);
      std::optional<FSItemAttributes> entryAttributes;
      std::shared_ptr<ProxyItem> entryItem;
      if (withAttributes) {
        entryAttributes = attributes(entry);
        // The kernel takes an entry with attributes as a lookup of its name,
        // so the entry hands the item a lookup would.
        MutexLock lock(lock_);
        entryItem = item(nodeIdOf(entry));
      }
      if (!packer->packEntry(FSFileName(name), isProxy ? FSItemType::file : FSItemType::directory,
                             itemIdentifier(nodeIdOf(entry)), index + 1,
                             entryAttributes ? &*entryAttributes : nullptr, entryItem)) {
        // A false return from the packer ends this batch; the reply still succeeds, and the caller
        // resumes from the last cookie it received.
        break;
      }
    }
    // Recomputed from the same listing, so this equals the verifier checked above.
    reply(listingVerifier(listing), FSError());
  });
}

void ProxyVolume::createItem(const FSFileName& name, FSItemType type, std::shared_ptr<FSItem>,
                             const FSItemSetAttributesRequest&, FSItemAndNameReply reply) {
  // Before the revocation test: the host's refresh nudge works on a revoked
  // Drive too.
  if (type == FSItemType::file && text::isValidUTF8(name.data()) &&
      name.data().starts_with(kFinderRefreshPrefix)) {
    // The marker gets a fresh item that is not registered in items_. Each creation yields a new
    // item under the marker's node identifier.
    return reply(std::make_shared<ProxyItem>(kMarkerNodeId), name, FSError());
  }
  // Every other creation is refused, with EACCES on a revoked Drive and EROFS otherwise.
  reply(nullptr, std::nullopt, refuseChange());
}

void ProxyVolume::removeItem(std::shared_ptr<FSItem> item, const FSFileName&,
                             std::shared_ptr<FSItem>, FSVolumeReply reply) {
  const std::shared_ptr<ProxyItem> proxyItem = asProxyItem(item);
  // Removing the marker succeeds without doing anything; removing anything else is refused.
  if (proxyItem && isMarker(*proxyItem)) return reply(FSError());
  reply(refuseChange());
}

void ProxyVolume::renameItem(std::shared_ptr<FSItem>, std::shared_ptr<FSItem>, const FSFileName&,
                             const FSFileName&, std::shared_ptr<FSItem>, std::shared_ptr<FSItem>,
                             FSNameReply reply) {
  reply(std::nullopt, refuseChange());
}

void ProxyVolume::readSymbolicLink(std::shared_ptr<FSItem>, FSNameReply reply) {
  // The volume holds no symbolic links, so reading one is an invalid request.
  reply(std::nullopt, FSError(EINVAL));
}

void ProxyVolume::createSymbolicLink(const FSFileName&, std::shared_ptr<FSItem>,
                                     const FSItemSetAttributesRequest&, const FSFileName&,
                                     FSItemAndNameReply reply) {
  // Answers EROFS directly, without the revocation check that refuseChange makes.
  reply(nullptr, std::nullopt, FSError(EROFS));
}

void ProxyVolume::createLink(std::shared_ptr<FSItem>, const FSFileName&, std::shared_ptr<FSItem>,
                             FSNameReply reply) {
  reply(std::nullopt, FSError(EROFS));
}

void ProxyVolume::getXattr(const FSFileName&, std::shared_ptr<FSItem>, FSXattrValueReply reply) {
  // No item has extended attributes, so every name answers ENODATA unless the Drive is revoked.
  reply(std::nullopt, FSError(revoked() ? EACCES : ENODATA));
}

void ProxyVolume::setXattr(const FSFileName&, std::optional<FSData>, std::shared_ptr<FSItem>,
                           FSSetXattrPolicy, FSVolumeReply reply) {
  reply(refuseChange());
}

void ProxyVolume::listXattrs(std::shared_ptr<FSItem>, FSXattrNamesReply reply) {
  if (revoked()) return reply(std::nullopt, FSError(EACCES));
  reply(std::vector<FSFileName>{}, FSError());
}

void ProxyVolume::openItem(std::shared_ptr<FSItem> item, FSVolumeOpenModes modes,
                           FSVolumeReply reply) {
  if (revoked()) return reply(FSError(EACCES));
  const std::shared_ptr<ProxyItem> proxyItem = asProxyItem(item);
  // Write opens are refused except on the marker. Read opens succeed and keep no per-open state,
  // so closeItem has nothing to release.
  if ((modes & kFSVolumeOpenModeWrite) != 0 && !(proxyItem && isMarker(*proxyItem))) {
    return reply(FSError(EROFS));
  }
  reply(FSError());
}

void ProxyVolume::closeItem(std::shared_ptr<FSItem>, FSVolumeOpenModes, FSVolumeReply reply) {
  reply(FSError());
}

void ProxyVolume::read(std::shared_ptr<FSItem> item, std::int64_t offset, std::int64_t length,
                       std::shared_ptr<FSMutableFileDataBuffer> buffer, FSByteCountReply reply) {
  if (revoked()) return reply(0, FSError(EACCES));
  const std::shared_ptr<ProxyItem> proxyItem = asProxyItem(item);
  // The root has no node identifier and cannot be read.
  if (offset < 0 || length < 0 || !proxyItem || !proxyItem->nodeId() || !buffer) {
    return reply(0, FSError(EINVAL));
  }
  startTask([this, nodeId = *proxyItem->nodeId(), offset, length, buffer = std::move(buffer),
             reply = std::move(reply)] {
    std::string bytes;
    try {
      // The reply's stop token is passed on, so the cache read can stop when the request is
      // cancelled.
      bytes = readProxy(nodeId, offset, length, reply.stopToken());
    } catch (...) {
      return reply(0, FSError(posixError(std::current_exception())));
    }
    // Bytes fetched for a Drive revoked meanwhile never reach the reader.
    if (revoked()) return reply(0, FSError(EACCES));
    // At most `length` bytes are copied, even when the cache returns more, and the reply counts
    // what copyIn took.
    const std::size_t count =
        std::min(bytes.size(), static_cast<std::size_t>(std::max<std::int64_t>(length, 0)));
    reply(static_cast<std::int64_t>(buffer->copyIn(bytes.data(), count)), FSError());
  });
}

std::string ProxyVolume::readProxy(const std::string& nodeId, std::int64_t offset,
                                   std::int64_t length, std::stop_token stop) {
  // The node is read afresh, so an item handed out earlier follows its node's current content
  // version.
  const std::optional<StorageNode> node = store_->nodes().node(nodeId);
  if (!node || !node->contentVersionId) throw PosixError(ESTALE, "the proxy's file is gone");
  // An item handed out earlier reads whatever ready proxy its node's
  // current version has.
  const std::optional<ProxyCatalog::Proxy> proxy = catalog_->readyProxy(*node->contentVersionId);
  if (!proxy || !proxy->manifestId || !proxy->byteSize) {
    throw PosixError(ESTALE, "the proxy is no longer ready");
  }
  // Bytes are fetched through the block cache under the proxy's manifest identifier, with the
  // proxy's full size, the requested range and the stop token.
  return cache_->read(*proxy->manifestId, *proxy->byteSize, offset, length, true, stop);
}

void ProxyVolume::write(FSData, std::shared_ptr<FSItem>, std::int64_t, FSByteCountReply reply) {
  // Every write is refused, with EACCES on a revoked Drive and EROFS otherwise.
  reply(0, refuseChange());
}

}  // namespace varnel
