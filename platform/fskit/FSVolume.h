#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Shared/Base/Mutex.h"
#include "platform/fskit/FSDirectoryEntryPacker.h"
#include "platform/fskit/FSError.h"
#include "platform/fskit/FSFileName.h"
#include "platform/fskit/FSItem.h"
#include "platform/fskit/FSItemAttributes.h"
#include "platform/fskit/FSMutableFileDataBuffer.h"
#include "platform/fskit/FSReplyHandler.h"
#include "platform/fskit/FSStatFSResult.h"

namespace varnel {

// A volume's identifier: a UUID's 16 bytes, b0 first.
struct FSVolumeIdentifier {
  std::array<std::uint8_t, 16> bytes{};
  // Upper-case canonical text, 8-4-4-4-12.
  std::string uuidString() const;
  bool operator==(const FSVolumeIdentifier&) const = default;
};

// Options of a mount, activation or load; volumes of this system read none.
using FSTaskOptions = std::vector<std::string>;

// Open and kept modes: FSKit's bits; a volume looks at the write bit.
using FSVolumeOpenModes = std::uint32_t;
inline constexpr FSVolumeOpenModes kFSVolumeOpenModeRead = 1;
inline constexpr FSVolumeOpenModes kFSVolumeOpenModeWrite = 2;

// How a set of an extended attribute treats an existing one.
enum class FSSetXattrPolicy : std::uint32_t {
  alwaysSet = 0,
  mustCreate = 1,
  mustReplace = 2,
  remove = 3,  // FSKit's "delete"
};

// Reply handlers, one per reply shape. Values come first, the error last; a
// reply with an error carries empty values (nullptr, std::nullopt, 0).
using FSVolumeReply = FSReplyHandler<FSError>;
using FSVoidReply = FSReplyHandler<>;
using FSItemReply = FSReplyHandler<std::shared_ptr<FSItem>, FSError>;
using FSAttributesReply = FSReplyHandler<std::optional<FSItemAttributes>, FSError>;
using FSItemAndNameReply =
    FSReplyHandler<std::shared_ptr<FSItem>, std::optional<FSFileName>, FSError>;
using FSNameReply = FSReplyHandler<std::optional<FSFileName>, FSError>;
using FSCreatedFileReply =
    FSReplyHandler<std::shared_ptr<FSItem>, std::optional<FSItemAttributes>, FSError>;
using FSEnumerateReply = FSReplyHandler<FSDirectoryVerifier, FSError>;
using FSXattrValueReply = FSReplyHandler<std::optional<FSData>, FSError>;
using FSXattrNamesReply = FSReplyHandler<std::optional<std::vector<FSFileName>>, FSError>;
using FSByteCountReply = FSReplyHandler<std::int64_t, FSError>;

// The volume the kernel edge (FuseSession) serves: FSKit's FSVolume with its
// operation sets (volume operations, read-write, open-close, extended
// attributes), in one interface.
//
// Threads: every operation may be called on any thread, concurrently with any
// other, including several of the same kind on one item. An operation either
// replies before it returns or keeps (copies) its reply handler and replies
// later from another thread; exactly one reply counts. Arguments are owned
// by the call (names, bytes, the packer is borrowed only until the reply, the
// read buffer is shared): keep what you need.
//
// Errors: reply an FSError (a POSIX code, or an exception_ptr that maps
// through errnoFor). An exception that escapes an operation before it
// replies is caught at the edge and replied the same way.
//
// Items: the layer holds each item it was given while the kernel may name it,
// and calls reclaimItem once the kernel has let go of it (and for every item
// it still holds when the volume unmounts). The root item from activate is
// held until deactivation.
class FSVolume {
 public:
  FSVolume(FSVolumeIdentifier volumeID, FSFileName volumeName)
      : volumeID_(volumeID), volumeName_(std::move(volumeName)) {}
  FSVolume(const FSVolume&) = delete;
  FSVolume& operator=(const FSVolume&) = delete;
  virtual ~FSVolume() = default;

  const FSVolumeIdentifier& volumeID() const { return volumeID_; }
  const FSFileName& volumeName() const { return volumeName_; }

  // Path-configuration properties and capabilities; each read answers at once.
  virtual std::int64_t maximumLinkCount() const { return 1; }
  virtual std::int64_t maximumNameLength() const { return 255; }
  virtual std::int64_t maximumFileSizeInBits() const { return 63; }
  virtual bool restrictsOwnershipChanges() const { return true; }
  virtual bool truncatesLongNames() const { return false; }
  virtual FSVolumeSupportedCapabilities supportedVolumeCapabilities() const = 0;
  // Answers on the calling thread.
  virtual FSStatFSResult volumeStatistics() = 0;

  // Lifecycle. activate replies the root item.
  virtual void activate(const FSTaskOptions& options, FSItemReply reply) = 0;
  virtual void mount(const FSTaskOptions& options, FSVolumeReply reply) = 0;
  virtual void unmount(FSVoidReply reply) = 0;
  // fsync and fsyncdir of any item arrive here (flags 1 for a data-only
  // sync, else 0).
  virtual void synchronize(int flags, FSVolumeReply reply) = 0;
  virtual void deactivate(const FSTaskOptions& options, FSVolumeReply reply) = 0;

  // Items, attributes, lookup and enumeration.
  virtual void getAttributes(const FSItemGetAttributesRequest& request,
                             std::shared_ptr<FSItem> item, FSAttributesReply reply) = 0;
  virtual void setAttributes(FSItemSetAttributesRequest request, std::shared_ptr<FSItem> item,
                             FSAttributesReply reply) = 0;
  virtual void lookupItem(const FSFileName& name, std::shared_ptr<FSItem> directory,
                          FSItemAndNameReply reply) = 0;
  virtual void reclaimItem(std::shared_ptr<FSItem> item, FSVolumeReply reply) = 0;
  // `attributes` is absent for a plain listing (which lists "." and ".."),
  // present when each entry should carry its attributes.
  virtual void enumerateDirectory(std::shared_ptr<FSItem> directory, FSDirectoryCookie cookie,
                                  FSDirectoryVerifier verifier,
                                  std::optional<FSItemGetAttributesRequest> attributes,
                                  std::shared_ptr<FSDirectoryEntryPacker> packer,
                                  FSEnumerateReply reply) = 0;

  // Namespace changes.
  virtual void createItem(const FSFileName& name, FSItemType type,
                          std::shared_ptr<FSItem> directory,
                          const FSItemSetAttributesRequest& attributes,
                          FSItemAndNameReply reply) = 0;
  // A file's create as the kernel asks for it (create and open in one):
  // createItem of a file, replying with the new item its attributes as
  // getAttributes would answer them right after, or none, and then the
  // layer asks getAttributes. The default replies none; a volume that holds
  // the new node at hand spares the second request.
  virtual void createFile(const FSFileName& name, std::shared_ptr<FSItem> directory,
                          const FSItemSetAttributesRequest& attributes, FSCreatedFileReply reply);
  virtual void removeItem(std::shared_ptr<FSItem> item, const FSFileName& name,
                          std::shared_ptr<FSItem> directory, FSVolumeReply reply) = 0;
  // `overItem` is the item that `destinationName` names in the destination
  // folder, when there is one. Replies the item's new name.
  virtual void renameItem(std::shared_ptr<FSItem> item, std::shared_ptr<FSItem> sourceDirectory,
                          const FSFileName& sourceName, const FSFileName& destinationName,
                          std::shared_ptr<FSItem> destinationDirectory,
                          std::shared_ptr<FSItem> overItem, FSNameReply reply) = 0;
  virtual void readSymbolicLink(std::shared_ptr<FSItem> item, FSNameReply reply) = 0;
  virtual void createSymbolicLink(const FSFileName& name, std::shared_ptr<FSItem> directory,
                                  const FSItemSetAttributesRequest& attributes,
                                  const FSFileName& contents, FSItemAndNameReply reply) = 0;
  virtual void createLink(std::shared_ptr<FSItem> item, const FSFileName& name,
                          std::shared_ptr<FSItem> directory, FSNameReply reply) = 0;

  // Extended attributes. Names are the volume's own (the kernel edge strips
  // the "user." namespace). A remove is a set with FSSetXattrPolicy::remove
  // and no value.
  virtual void getXattr(const FSFileName& name, std::shared_ptr<FSItem> item,
                        FSXattrValueReply reply) = 0;
  virtual void setXattr(const FSFileName& name, std::optional<FSData> value,
                        std::shared_ptr<FSItem> item, FSSetXattrPolicy policy,
                        FSVolumeReply reply) = 0;
  virtual void listXattrs(std::shared_ptr<FSItem> item, FSXattrNamesReply reply) = 0;

  // Open and close. `keptModes` are the modes other opens of the item still
  // hold; a close that keeps no write mode is the last writer's.
  virtual void openItem(std::shared_ptr<FSItem> item, FSVolumeOpenModes modes,
                        FSVolumeReply reply) = 0;
  virtual void closeItem(std::shared_ptr<FSItem> item, FSVolumeOpenModes keptModes,
                         FSVolumeReply reply) = 0;

  // Reads fill `buffer` from its start and reply the byte count (0 at or
  // beyond the end); writes reply the number of bytes written.
  virtual void read(std::shared_ptr<FSItem> item, std::int64_t offset, std::int64_t length,
                    std::shared_ptr<FSMutableFileDataBuffer> buffer, FSByteCountReply reply) = 0;
  virtual void write(FSData contents, std::shared_ptr<FSItem> item, std::int64_t offset,
                     FSByteCountReply reply) = 0;

  // The kernel edge, while it serves the volume, drops what the kernel
  // cached of an item's contents when told of it; an empty handler ends
  // that. Thread-safe; once it returns the previous handler runs no more.
  using ContentsChangedHandler = std::function<void(const std::shared_ptr<FSItem>& item)>;
  void setContentsChangedHandler(ContentsChangedHandler handler);

 protected:
  // Tells the edge that `item`'s contents changed other than through the
  // kernel's own writes: the kernel learns of a change only from
  // attributes it asks for, and may not ask before it serves its cached
  // pages again. May be called on any thread that holds no lock the edge's
  // callers into the volume wait for.
  void contentsChanged(const std::shared_ptr<FSItem>& item);

 private:
  FSVolumeIdentifier volumeID_;
  FSFileName volumeName_;
  Mutex contentsChangedLock_;
  ContentsChangedHandler contentsChanged_ GUARDED_BY(contentsChangedLock_);
};

}  // namespace varnel
