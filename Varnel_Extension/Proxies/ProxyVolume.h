#pragma once

// ProxyVolume is implemented across these files:
//   ProxyVolume.cc            construction, properties, statistics, lifecycle,
//                             items and the polling task
//   ProxyVolumeListing.cc     listings, entries, attributes, collision records
//   ProxyVolumeOperations.cc  the item operations: attributes, lookup,
//                             enumeration, open, read, the refresh marker and
//                             the refusal of every change
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "Shared/Base/Logger.h"
#include "Shared/Base/Mutex.h"
#include "Shared/Records/MountDescriptor.h"
#include "Shared/Records/StorageNode.h"
#include "Shared/Support/TaskThreads.h"
#include "Varnel_Extension/Proxies/ProxyCatalog.h"
#include "Varnel_Extension/Proxies/ProxyItem.h"
#include "platform/fskit/FSVolume.h"

namespace varnel {

class APIClient;
class BlockCache;
class ReplicaStore;

// The read-only volume of a Drive's video proxies: it mirrors the Drive's
// folders from the replica and shows, beside them, the ready proxy of each
// video file under its proxy name (ProxyNames.h). Proxy bytes stream
// through the Drive's block cache (under the proxy's manifest identifier, so
// they share the Drive's cache limit) from signed URLs the catalog hands out.
// Every change is refused with EROFS, except the Finder refresh marker.
//
// Must be owned by a std::shared_ptr (tasks hold it).
//
// Threads: every operation may be called on any thread. Attribute requests
// (but for the root and the marker), lookups, enumerations and reads check
// on the calling thread and answer from a task; everything else replies on
// the calling thread. `lock_` guards the item map, the recorded collisions
// and the polling task; it is never held across a call into the catalog, the
// replica or a reply.
class ProxyVolume final : public FSVolume, public std::enable_shared_from_this<ProxyVolume> {
 public:
  // One listed item: a folder of the Drive, or a source video file and its
  // ready proxy.
  struct FolderEntry {
    StorageNode node;
  };
  struct ProxyEntry {
    StorageNode source;
    ProxyCatalog::Proxy proxy;
  };
  using Entry = std::variant<FolderEntry, ProxyEntry>;
  using Listing = std::vector<std::pair<std::string, Entry>>;

  // Builds the volume of a "proxies" descriptor: its replica connection,
  // client, catalog and block cache. Throws checkDescriptor()'s
  // error, EACCES without an app-group container, or the replica's or the
  // client's error. `clocks` are the catalog's (tests drive them).
  explicit ProxyVolume(MountDescriptor descriptor, ProxyCatalog::Clocks clocks = {});
  ~ProxyVolume() override;

  const MountDescriptor& descriptor() const { return descriptor_; }
  ProxyCatalog& catalog() const { return *catalog_; }
  ReplicaStore& store() const { return *store_; }

  // ---- Properties, statistics, lifecycle ----

  FSVolumeSupportedCapabilities supportedVolumeCapabilities() const override;
  FSStatFSResult volumeStatistics() override;
  void activate(const FSTaskOptions& options, FSItemReply reply) override;
  void mount(const FSTaskOptions& options, FSVolumeReply reply) override;
  void unmount(FSVoidReply reply) override;
  void synchronize(int flags, FSVolumeReply reply) override;
  void deactivate(const FSTaskOptions& options, FSVolumeReply reply) override;
  // Resets the Drive's proxy states and starts the polling task (replacing
  // a running one). Never fails.
  void mount();
  // Ends the polling task, if one runs; nobody waits for it.
  void cancelPolling();
  bool isPolling() const;

  // ---- Items ----

  // The registered item of `nodeId`, or a new one registered under it.
  std::shared_ptr<ProxyItem> item(const std::string& nodeId) REQUIRES(lock_);
  void reclaimItem(std::shared_ptr<FSItem> item, FSVolumeReply reply) override;

  // ---- Listings (ProxyVolumeListing.cc) ----

  // The listing of one folder (none: the Drive's root level), sorted by
  // name: its folders, and the ready proxies whose names no other child
  // claims. Refreshes the catalog's statuses and records the folder's
  // collisions. Throws the replica's errors.
  Listing listDirectory(const std::optional<std::string>& parentId);
  // The entry of one node, or none when the node is not shown. Asks the
  // service nothing and records nothing. Throws the replica's errors.
  std::optional<Entry> entry(const std::string& nodeId);
  // Records a folder's collisions in the replica when they differ from
  // those recorded last for it. Never throws.
  void recordCollisions(const std::map<std::string, std::vector<std::string>>& collisions,
                        const std::optional<std::string>& parentId);
  FSItemAttributes attributes(const Entry& entry) const;
  FSItemAttributes rootAttributes() const;
  FSItemAttributes markerAttributes() const;
  bool revoked() const;

  // ---- Item operations (ProxyVolumeOperations.cc) ----

  void getAttributes(const FSItemGetAttributesRequest& request, std::shared_ptr<FSItem> item,
                     FSAttributesReply reply) override;
  void setAttributes(FSItemSetAttributesRequest request, std::shared_ptr<FSItem> item,
                     FSAttributesReply reply) override;
  void lookupItem(const FSFileName& name, std::shared_ptr<FSItem> directory,
                  FSItemAndNameReply reply) override;
  void enumerateDirectory(std::shared_ptr<FSItem> directory, FSDirectoryCookie cookie,
                          FSDirectoryVerifier verifier,
                          std::optional<FSItemGetAttributesRequest> attributes,
                          std::shared_ptr<FSDirectoryEntryPacker> packer,
                          FSEnumerateReply reply) override;
  void createItem(const FSFileName& name, FSItemType type, std::shared_ptr<FSItem> directory,
                  const FSItemSetAttributesRequest& attributes, FSItemAndNameReply reply) override;
  void removeItem(std::shared_ptr<FSItem> item, const FSFileName& name,
                  std::shared_ptr<FSItem> directory, FSVolumeReply reply) override;
  void renameItem(std::shared_ptr<FSItem> item, std::shared_ptr<FSItem> sourceDirectory,
                  const FSFileName& sourceName, const FSFileName& destinationName,
                  std::shared_ptr<FSItem> destinationDirectory, std::shared_ptr<FSItem> overItem,
                  FSNameReply reply) override;
  void readSymbolicLink(std::shared_ptr<FSItem> item, FSNameReply reply) override;
  void createSymbolicLink(const FSFileName& name, std::shared_ptr<FSItem> directory,
                          const FSItemSetAttributesRequest& attributes, const FSFileName& contents,
                          FSItemAndNameReply reply) override;
  void createLink(std::shared_ptr<FSItem> item, const FSFileName& name,
                  std::shared_ptr<FSItem> directory, FSNameReply reply) override;
  void getXattr(const FSFileName& name, std::shared_ptr<FSItem> item,
                FSXattrValueReply reply) override;
  void setXattr(const FSFileName& name, std::optional<FSData> value, std::shared_ptr<FSItem> item,
                FSSetXattrPolicy policy, FSVolumeReply reply) override;
  void listXattrs(std::shared_ptr<FSItem> item, FSXattrNamesReply reply) override;
  void openItem(std::shared_ptr<FSItem> item, FSVolumeOpenModes modes,
                FSVolumeReply reply) override;
  void closeItem(std::shared_ptr<FSItem> item, FSVolumeOpenModes keptModes,
                 FSVolumeReply reply) override;
  void read(std::shared_ptr<FSItem> item, std::int64_t offset, std::int64_t length,
            std::shared_ptr<FSMutableFileDataBuffer> buffer, FSByteCountReply reply) override;
  void write(FSData contents, std::shared_ptr<FSItem> item, std::int64_t offset,
             FSByteCountReply reply) override;

 private:
  // EACCES on a revoked Drive, else EROFS.
  FSError refuseChange() const;
  // The bytes of a read of a proxy item's node; throws.
  std::string readProxy(const std::string& nodeId, std::int64_t offset, std::int64_t length,
                        std::stop_token stop);
  // Runs `body` on a task thread, keeping the volume alive until it ends.
  void startTask(std::function<void()> body);

  const MountDescriptor descriptor_;
  const std::shared_ptr<ProxyItem> rootItem_;
  timespec rootTimestamp_{};
  const Logger logger_;
  std::shared_ptr<ReplicaStore> store_;
  std::shared_ptr<APIClient> api_;
  std::shared_ptr<ProxyCatalog> catalog_;
  std::shared_ptr<BlockCache> cache_;

  mutable Mutex lock_;
  std::unordered_map<std::string, std::shared_ptr<ProxyItem>> items_ GUARDED_BY(lock_);
  std::map<std::string, std::map<std::string, std::vector<std::string>>> recordedCollisions_
      GUARDED_BY(lock_);
  std::unique_ptr<std::jthread> pollTask_ GUARDED_BY(lock_);
  TaskThreads tasks_;
};

}  // namespace varnel
