#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "Shared/Base/Mutex.h"
#include "platform/fskit/FSItem.h"
#include "platform/fskit/FSVolume.h"

namespace varnel {

// The kernel edge's map between inode numbers and a volume's items.
//
// An item gets an inode number when the kernel first learns of it (a lookup
// or create reply) and keeps it while the kernel's lookup count is above
// zero. Its number is the item's file identifier when no other live item
// holds that number, else one from a private range: FSKit tells items apart
// by object, so two live items may share a file identifier (an item renamed
// over another one takes the other's node), while the kernel needs distinct
// inode numbers. The root item is inode 1 (FUSE_ROOT_ID) and is never
// forgotten.
//
// Besides the kernel's lookup count an item may be pinned by the edge itself
// while it works with an item the kernel never saw (the source of a rename,
// the item of an unlink). An item whose count and pins both reach zero is
// dropped, and the caller reclaims it.
//
// Thread-safe. The table never calls into the volume: callers reclaim the
// items it hands back after it has released its lock, so a forget can never
// wait on a lookup that waits on the volume.
class InodeTable {
 public:
  explicit InodeTable(std::shared_ptr<FSItem> root);

  std::shared_ptr<FSItem> root() const { return root_; }
  // The item the kernel knows by `inode`, or nullptr.
  std::shared_ptr<FSItem> item(std::uint64_t inode) const;
  // The inode number of a live item, or 0.
  std::uint64_t inode(const FSItem* item) const;

  // One more kernel reference to `item`; returns its inode number.
  std::uint64_t addLookup(const std::shared_ptr<FSItem>& item, FSItemIdentifier fileID);
  // The kernel dropped `count` references. Returns the item when nothing
  // holds it any more: the caller reclaims it.
  std::shared_ptr<FSItem> forget(std::uint64_t inode, std::uint64_t count);

  // Whether the kernel or a request holds `item` (it has a lookup or a pin).
  bool holds(const FSItem* item) const;

  void pin(const std::shared_ptr<FSItem>& item);
  // Returns the item when nothing holds it any more: the caller reclaims it.
  std::shared_ptr<FSItem> unpin(const FSItem* item);

  // Open bookkeeping, so a close can tell the volume which modes other opens
  // of the same item still hold.
  void addOpen(const std::shared_ptr<FSItem>& item, FSVolumeOpenModes modes);
  // Returns the modes still held after this open's are gone.
  FSVolumeOpenModes removeOpen(const FSItem* item, FSVolumeOpenModes modes);

  // The kernel's page cache of a file. The kernel may keep the pages of a
  // file across opens only while its contents stay the same; the volume
  // names its contents by a generation (FSItemAttributes::contentGeneration,
  // 0 when unknown). The table remembers, per item the kernel knows, the
  // generation its cached pages belong to; a forget ends it with the kernel
  // inode.
  //
  // At an open: whether the kernel may keep what it cached (the generation
  // is known and the same as before, and no drop of the pages was posted
  // since); records `generation` either way.
  bool keepCachedPages(const FSItem* item, std::uint64_t generation);
  // When attributes were served: the inode whose cached pages no longer
  // match `generation` and must be dropped, or 0; records `generation`.
  std::uint64_t staleCachedPages(const FSItem* item, std::uint64_t generation);
  // When the volume says the contents changed: the inode whose cached pages
  // must be dropped (the kernel knows the item), or 0.
  std::uint64_t changedCachedPages(const FSItem* item);

  // Empties the table (but the root) and returns every item it held, for the
  // reclaims at unmount.
  std::vector<std::shared_ptr<FSItem>> takeAll();

  std::size_t liveCount() const;

 private:
  struct Entry {
    std::shared_ptr<FSItem> item;
    std::uint64_t inode = 0;
    std::uint64_t lookups = 0;
    std::uint64_t pins = 0;
    std::uint64_t cachedGeneration = 0;
    // A drop of the cached pages was posted and may not have run yet: the
    // next open drops them itself rather than trust them.
    bool dropPosted = false;
  };
  struct OpenCounts {
    std::uint64_t readers = 0;
    std::uint64_t writers = 0;
  };

  std::uint64_t assignInode(FSItemIdentifier fileID) REQUIRES(mu_);
  std::shared_ptr<FSItem> dropIfUnused(const FSItem* item) REQUIRES(mu_);

  const std::shared_ptr<FSItem> root_;
  mutable Mutex mu_;
  std::unordered_map<const FSItem*, Entry> entries_ GUARDED_BY(mu_);
  std::unordered_map<std::uint64_t, const FSItem*> byInode_ GUARDED_BY(mu_);
  std::unordered_map<const FSItem*, OpenCounts> opens_ GUARDED_BY(mu_);
  std::uint64_t nextPrivateInode_ GUARDED_BY(mu_);
};

}  // namespace varnel
