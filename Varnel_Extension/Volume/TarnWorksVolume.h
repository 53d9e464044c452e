#pragma once

// TarnWorksVolume is implemented across these files:
//   TarnWorksVolume.cc           construction, engine wiring, node resets, settings providers,
//                                properties, statistics, activate/mount/unmount/
//                                synchronize/deactivate, stopSync,
//                                mayStageAhead,
//                                removeStaleBlockTemporaries, startTask
//   TarnWorksVolumeItems.cc      currentNodeId, mappedNodeId, revokedGuard, writable,
//                                hidesIncoming,
//                                attributes (node, root, marker), giveContentGeneration,
//                                childNamed,
//                                getAttributes, lookupItem, reclaimItem,
//                                enumerateDirectory
//   TarnWorksVolumeXattrs.cc     getXattr, setXattr, listXattrs, xattrOwnerKey,
//                                readSymbolicLink, createSymbolicLink, createLink
//   TarnWorksVolumeNamespace.cc  createItem, createFile, create, removeItem, renameItem,
//                                acceptSafeSaveReplacement,
//                                removeStagingFileIfUncommitted
//   TarnWorksVolumeOpenClose.cc  setAttributes, truncate, openItem, closeItem,
//                                finishWrite, stagedWritePath,
//                                noteUnsyncedStagingName, makeStagingNamesDurable
//   TarnWorksVolumeRead.cc       read (entry and task), readFromDisk, readStaged
//   TarnWorksVolumeWrite.cc      write (entry and task)

#include <atomic>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Shared/Base/Logger.h"
#include "Shared/Base/Mutex.h"
#include "Shared/Records/MountDescriptor.h"
#include "Shared/Records/ReplacementOverlay.h"
#include "Shared/Records/StorageNode.h"
#include "Shared/Replica/ReplicaDriveHealth.h"
#include "Shared/Support/GroupSync.h"
#include "Shared/Support/IncomingNames.h"
#include "Shared/Support/TaskThreads.h"
#include "Varnel_Extension/Volume/DiskReserve.h"
#include "Varnel_Extension/Volume/StagingFileSupply.h"
#include "Varnel_Extension/Volume/VolumeChecks.h"
#include "Varnel_Extension/Volume/VolumeContentCache.h"
#include "Varnel_Extension/Volume/VolumeItem.h"
#include "Varnel_Extension/Volume/VolumeItemMap.h"
#include "Varnel_Extension/Volume/VolumeServices.h"
#include "Varnel_Extension/Volume/VolumeSyncEngine.h"
#include "Varnel_Extension/Volume/WriteSessions.h"
#include "platform/fskit/FSVolume.h"

namespace varnel {

class APIClient;
class DriveMountLock;
class StagedWriteSession;
class ReplicaStore;
class TarnWorksVolumeTestAccess;

// The volume of one mounted Drive: its own replica connection, service
// client, block cache, staging folder, item map and (made on first use by
// mounting or stopping) its sync engine.
//
// Its public face is the file-system interface; tests reach the rest
// through TarnWorksVolumeTestAccess.
//
// Must be owned by a std::shared_ptr (the engine's remap callback and the
// tasks hold it through weak_from_this/shared_from_this).
//
// Threads: every FSVolume operation may be called on any thread. Mount,
// unmount, deactivation, size changes, reads and writes reply from a task;
// the other operations reply on the calling thread. The item map's lock
// may be held across a replica call (see VolumeItemMap). `syncTaskLock_`
// guards the run task; nothing else is locked while it is held. The replica
// serializes its own statements. The staging supply's worker asks the
// replica and the reserve (mayStageAhead) and takes no lock of the volume.
class TarnWorksVolume final : public FSVolume,
                              public std::enable_shared_from_this<TarnWorksVolume> {
 public:
  // Builds the volume of a Drive descriptor: the app-group container, the
  // Drive's staging folder, the replica, the client and the block cache.
  // Throws checkDescriptor()'s error, else the first error of the container,
  // staging folder, replica, client or cache maker.
  TarnWorksVolume(MountDescriptor descriptor, VolumeServices services);
  ~TarnWorksVolume() override;

  // ---- Properties, statistics, lifecycle ----

  FSVolumeSupportedCapabilities supportedVolumeCapabilities() const override;
  FSStatFSResult volumeStatistics() override;

  void activate(const FSTaskOptions& options, FSItemReply reply) override;
  void mount(const FSTaskOptions& options, FSVolumeReply reply) override;
  void unmount(FSVoidReply reply) override;
  void synchronize(int flags, FSVolumeReply reply) override;
  void deactivate(const FSTaskOptions& options, FSVolumeReply reply) override;

  // ---- Items, attributes, lookup, enumeration ----

  void getAttributes(const FSItemGetAttributesRequest& request, std::shared_ptr<FSItem> item,
                     FSAttributesReply reply) override;
  void lookupItem(const FSFileName& name, std::shared_ptr<FSItem> directory,
                  FSItemAndNameReply reply) override;
  void reclaimItem(std::shared_ptr<FSItem> item, FSVolumeReply reply) override;
  void enumerateDirectory(std::shared_ptr<FSItem> directory, FSDirectoryCookie cookie,
                          FSDirectoryVerifier verifier,
                          std::optional<FSItemGetAttributesRequest> attributes,
                          std::shared_ptr<FSDirectoryEntryPacker> packer,
                          FSEnumerateReply reply) override;

  // ---- Extended attributes and refused link operations ----

  void getXattr(const FSFileName& name, std::shared_ptr<FSItem> item,
                FSXattrValueReply reply) override;
  void setXattr(const FSFileName& name, std::optional<FSData> value, std::shared_ptr<FSItem> item,
                FSSetXattrPolicy policy, FSVolumeReply reply) override;
  void listXattrs(std::shared_ptr<FSItem> item, FSXattrNamesReply reply) override;
  void readSymbolicLink(std::shared_ptr<FSItem> item, FSNameReply reply) override;
  void createSymbolicLink(const FSFileName& name, std::shared_ptr<FSItem> directory,
                          const FSItemSetAttributesRequest& attributes, const FSFileName& contents,
                          FSItemAndNameReply reply) override;
  void createLink(std::shared_ptr<FSItem> item, const FSFileName& name,
                  std::shared_ptr<FSItem> directory, FSNameReply reply) override;

  // ---- Namespace changes ----

  void createItem(const FSFileName& name, FSItemType type, std::shared_ptr<FSItem> directory,
                  const FSItemSetAttributesRequest& attributes, FSItemAndNameReply reply) override;
  void createFile(const FSFileName& name, std::shared_ptr<FSItem> directory,
                  const FSItemSetAttributesRequest& attributes, FSCreatedFileReply reply) override;
  void removeItem(std::shared_ptr<FSItem> item, const FSFileName& name,
                  std::shared_ptr<FSItem> directory, FSVolumeReply reply) override;
  void renameItem(std::shared_ptr<FSItem> item, std::shared_ptr<FSItem> sourceDirectory,
                  const FSFileName& sourceName, const FSFileName& destinationName,
                  std::shared_ptr<FSItem> destinationDirectory, std::shared_ptr<FSItem> overItem,
                  FSNameReply reply) override;

  // ---- Open, close, size changes, reads and writes ----

  void setAttributes(FSItemSetAttributesRequest request, std::shared_ptr<FSItem> item,
                     FSAttributesReply reply) override;
  void openItem(std::shared_ptr<FSItem> item, FSVolumeOpenModes modes,
                FSVolumeReply reply) override;
  void closeItem(std::shared_ptr<FSItem> item, FSVolumeOpenModes keptModes,
                 FSVolumeReply reply) override;
  void read(std::shared_ptr<FSItem> item, std::int64_t offset, std::int64_t length,
            std::shared_ptr<FSMutableFileDataBuffer> buffer, FSByteCountReply reply) override;
  void write(FSData contents, std::shared_ptr<FSItem> item, std::int64_t offset,
             FSByteCountReply reply) override;

 private:
  friend class TarnWorksVolumeTestAccess;

  // ---- Engine wiring and lifecycle ----

  // The Drive's engine, made on first use (thread-safe). Throws the maker's
  // error; a later call tries again.
  std::shared_ptr<VolumeSyncEngine> syncEngine();
  // The engine's remap callback: moves the item registered under `from` to
  // `to` (replacing any item registered there).
  void rekeyItem(const std::string& from, const std::string& to);
  // The replica's node reset listener: the node's item (if the kernel may
  // know it) gets a new content generation, and the kernel's cached pages
  // of it are dropped.
  void nodeReset(const std::string& nodeId);

  // The blocking bodies of the lifecycle tasks. mount() drops what an
  // earlier mount's helper left under incoming names, and throws the error
  // that fails the mount (already logged): PosixError(EEXIST), before
  // anything is changed, when another process serves the Drive. unmount()
  // and deactivate() never throw.
  void mount();
  void unmount();
  void deactivate();
  // Clears the engine's running flag and ends the held run task, waiting
  // for it. Makes the engine when there is none yet.
  void stopSync();
  // Whether the staging supply may make files ahead of creates now: the
  // Drive takes new files (written to, not revoked, not known offline) and
  // the disk has room beyond the reserve's.
  bool mayStageAhead() const;
  // Removes the block temporaries of this Drive older than the volume
  // (left by a killed process); never throws.
  void removeStaleBlockTemporaries();

  // Runs `body` at once on a thread of its own (reused from earlier tasks)
  // and keeps the volume alive until it ends: the volume's "task". `body`
  // must not throw.
  void startTask(std::function<void()> body);

  // ---- Items and attributes ----

  // The identifier of the item's node in the replica now: an item keeps the
  // identifier of a create that committed until it is re-keyed, and the
  // replica already knows the node only by the one the service gave it.
  std::optional<std::string> currentNodeId(const VolumeItem& item) const;
  // The same from the map alone, without waiting for the writer: for reads
  // that check the answer against their own snapshot.
  std::optional<std::string> mappedNodeId(const VolumeItem& item) const;

  // The revoked-Drive guard: true (and the caller replies EACCES) when the
  // replica records the Drive as revoked.
  bool revokedGuard() const;
  // Whether the Drive allows writes (the descriptor's permission as default).
  bool writable() const;
  // Whether `name` is an incoming name that this mount's helper did not
  // make: such a name is never looked up, made or taken by a rename.
  bool hidesIncoming(std::string_view name) const;
  // Both, from one read of the replica.
  ReplicaDriveHealth::Access access() const;

  // Attributes of a node (throws the staged file's stat error), of the
  // root folder and of a Finder refresh marker.
  FSItemAttributes attributes(const StorageNode& node) const;
  // The same with the Drive's writability already read (a listing reads it
  // once for all its entries).
  FSItemAttributes attributes(const StorageNode& node, bool driveWritable) const;
  // And with the node's staged copy already read (none: no staged copy).
  FSItemAttributes attributes(const StorageNode& node, bool driveWritable,
                              const std::string* staged) const;
  FSItemAttributes rootAttributes() const;
  FSItemAttributes rootAttributes(bool driveWritable) const;
  FSItemAttributes refreshMarkerAttributes() const;
  // Turns the contents' hash that attributes() puts in a file's
  // `contentGeneration` into the item's generation (see
  // VolumeItem::contentGeneration): what the kernel is told.
  static void giveContentGeneration(VolumeItem& item, FSItemAttributes& attributes);

  // The live child a lookup of `wanted` finds: the node of exactly that
  // name, else the first servable one of a canonically equivalent name.
  // Throws the replica's errors.
  std::optional<StorageNode> childNamed(const std::optional<std::string>& folderId,
                                        const std::string& wanted);

  // The key an item's extended attributes are stored under.
  std::string xattrOwnerKey(const VolumeItem& item) const;

  // ---- Namespace changes ----

  // What a create made: the item and its name and, when asked for, the
  // item's attributes, built from the node the create wrote as getting its
  // attributes would read them back; or the error.
  struct Created {
    std::shared_ptr<VolumeItem> item;
    std::optional<FSFileName> name;
    std::optional<FSItemAttributes> attributes;
    FSError error;
  };
  Created create(const FSFileName& name, FSItemType type, const std::shared_ptr<FSItem>& directory,
                 bool withAttributes);

  // True when the replica took the removal of `removing` as the end of a
  // safe save (the item was re-keyed); throws the replica's errors.
  bool acceptSafeSaveReplacement(const std::string& removing) REQUIRES(items_.lock());
  // Deletes the staging file of a file whose create was not committed,
  // ignoring any failure.
  static void removeStagingFileIfUncommitted(bool isFolder, bool committed,
                                             const std::filesystem::path& stagingFile);

  // ---- Size changes, close, reads and writes ----

  // The size-change task.
  void truncate(VolumeItem& item, FSItemSetAttributesRequest request,
                const FSAttributesReply& reply);
  // The last writer's close work.
  void finishWrite(const std::shared_ptr<VolumeItem>& item) REQUIRES(items_.lock());
  // The staging file a change of `nodeId` goes into; throws.
  std::string stagedWritePath(const std::string& nodeId);

  // The read task; gives up a wait on the network when the reply's stop is
  // requested.
  void read(const std::string& nodeId, std::int64_t offset, std::int64_t length,
            const std::shared_ptr<FSMutableFileDataBuffer>& buffer, const FSByteCountReply& reply);
  // A read served on the calling thread when the blocks of the node's remote
  // version are all on disk: the bytes' count, or nothing (then the task
  // serves it). What it finds in the replica it leaves with `item`, whose
  // next reads skip the replica while nothing was committed meanwhile.
  std::optional<std::int64_t> readFromDisk(VolumeItem& item, const std::string& nodeId,
                                           std::int64_t offset, std::int64_t length,
                                           FSMutableFileDataBuffer& buffer);
  // The bytes of [offset, offset + length) of a staged upload; throws
  // (CancellationError once `stop` is requested while source bytes are
  // fetched).
  std::string readStaged(const StagedUpload& upload, std::int64_t offset, std::int64_t length,
                         std::stop_token stop);

  // The write task.
  void write(FSData contents, const std::string& nodeId, std::int64_t offset,
             const FSByteCountReply& reply);
  // A new file's staging file was made without a sync of its folder.
  void noteUnsyncedStagingName();
  // Returns once every staging file made so far has a durable name: called
  // before bytes or a size written into one are acknowledged.
  void makeStagingNamesDurable();

  // Fields in the order they are set up.
  MountDescriptor descriptor_;
  VolumeServices services_;
  std::unique_ptr<ReplicaStore> store_;
  std::unique_ptr<APIClient> api_;
  std::shared_ptr<VolumeContentCache> cache_;
  mutable Mutex engineLock_;
  std::shared_ptr<VolumeSyncEngine> syncEngine_ GUARDED_BY(engineLock_);
  std::shared_ptr<VolumeItem> rootItem_;
  timespec rootTimestamp_{};
  std::filesystem::path stagingRoot_;
  // Syncs of the staging folder, shared by the files made at the same time,
  // and the ticket of the newest new file made without one (0: none).
  std::unique_ptr<GroupSync> stagingFolderSync_;
  std::atomic<std::uint64_t> unsyncedStagingName_{0};
  // One more than the process's count of metadata commits at which the
  // Drive was last found not revoked (0: never); see revokedGuard.
  mutable std::atomic<std::uint64_t> notRevokedAt_{0};
  std::filesystem::path blockRoot_;
  // A block temporary file older than the volume is no download of this
  // process: the mount removes such files.
  std::filesystem::file_time_type madeAt_ = std::filesystem::file_time_type::clock::now();
  // Room on a full disk for removing and cutting files short; set once in
  // the constructor.
  std::optional<DiskReserve> reserve_;
  // New files' staging files made ahead of their creates; running from the
  // end of a mount's start-up to the unmount. Asks the replica and the
  // reserve above, so it goes before them.
  std::unique_ptr<StagingFileSupply> stagingSupply_;
  Logger logger_;
  VolumeItemMap items_;
  // Taken by the first mount, held until the volume goes (the daemon's
  // life); guarded by the engine's isolation, as the mount is.
  std::unique_ptr<DriveMountLock> mountLock_;
  // The open write sessions, from a node's first write until its last
  // writer closes. Their lock is a leaf lock.
  WriteSessions writeSessions_;
  mutable Mutex syncTaskLock_;
  std::unique_ptr<std::jthread> syncTask_ GUARDED_BY(syncTaskLock_);
  // The names under which this mount's helper brings in what lay beneath
  // the Drive's folder (from the mount's options); a leaf lock.
  mutable Mutex incomingLock_;
  std::optional<IncomingNames> incoming_ GUARDED_BY(incomingLock_);
  TaskThreads tasks_;
};

}  // namespace varnel
