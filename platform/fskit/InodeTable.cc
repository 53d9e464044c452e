/*
 * Maps between the kernel's inode numbers and the volume's items. It holds a shared_ptr to every
 * item the kernel has looked up or that is pinned, plus per-item open counts and the generation
 * its pages were cached under. The root always maps to inode 1 and is never counted. Other items
 * use their own identifier as inode when it is free and above the root identifier, else a number
 * from the upper half of the range. An entry goes, and its item is handed back for reclaim, only
 * when its lookups and pins both reach zero.
 */
#include "platform/fskit/InodeTable.h"

#include <algorithm>

namespace varnel {

namespace {

constexpr std::uint64_t kKernelRootInode = 1;  // FUSE_ROOT_ID
// Item identifiers are hashes spread over the whole 64-bit range, so a
// private number can collide with one; assignInode skips taken numbers.
constexpr std::uint64_t kFirstPrivateInode = std::uint64_t{1} << 63;

}  // namespace

InodeTable::InodeTable(std::shared_ptr<FSItem> root)
    : root_(std::move(root)), nextPrivateInode_(kFirstPrivateInode) {}

// The root is answered without the lock; an inode not in byInode_ gives nullptr.
std::shared_ptr<FSItem> InodeTable::item(std::uint64_t inode) const {
  if (inode == kKernelRootInode) return root_;
  MutexLock lock(mu_);
  const auto it = byInode_.find(inode);
  if (it == byInode_.end()) return nullptr;
  return entries_.at(it->second).item;
}

// Returns 0 for an item without a current inode, including one that is only pinned.
std::uint64_t InodeTable::inode(const FSItem* item) const {
  if (item == root_.get()) return kKernelRootInode;
  MutexLock lock(mu_);
  const auto it = entries_.find(item);
  return it == entries_.end() ? 0 : it->second.inode;
}

// Called with mu_ held. Two items with identifier 7: the first gets 7, and the second gets the
// next free private number from 2^63 on. Identifiers at or below the root identifier always get a
// private number, and the counter also skips such numbers.
std::uint64_t InodeTable::assignInode(FSItemIdentifier fileID) {
  if (fileID > kFSItemIdentifierRootDirectory && !byInode_.contains(fileID)) return fileID;
  while (byInode_.contains(nextPrivateInode_) ||
         nextPrivateInode_ <= kFSItemIdentifierRootDirectory) {
    ++nextPrivateInode_;
  }
  return nextPrivateInode_++;
}

std::uint64_t InodeTable::addLookup(const std::shared_ptr<FSItem>& item, FSItemIdentifier fileID) {
  if (item == root_) return kKernelRootInode;
  MutexLock lock(mu_);
  // An entry made by pin has no inode yet and gets one here on its first lookup.
  Entry& entry = entries_[item.get()];
  if (!entry.item) entry.item = item;
  if (entry.inode == 0) {
    entry.inode = assignInode(fileID);
    byInode_[entry.inode] = item.get();
  }
  ++entry.lookups;
  return entry.inode;
}

// Caller holds mu_. The item's open counts go with its entry.
std::shared_ptr<FSItem> InodeTable::dropIfUnused(const FSItem* item) {
  const auto it = entries_.find(item);
  if (it == entries_.end() || it->second.lookups > 0 || it->second.pins > 0) return nullptr;
  std::shared_ptr<FSItem> dropped = std::move(it->second.item);
  entries_.erase(it);
  opens_.erase(item);
  return dropped;
}

std::shared_ptr<FSItem> InodeTable::forget(std::uint64_t inode, std::uint64_t count) {
  if (inode == kKernelRootInode) return nullptr;
  MutexLock lock(mu_);
  const auto it = byInode_.find(inode);
  if (it == byInode_.end()) return nullptr;
  const FSItem* key = it->second;
  Entry& entry = entries_.at(key);
  // The count is clamped, so lookups 3 and forget 5 give 0 rather than a wrapped number.
  entry.lookups -= std::min(entry.lookups, count);
  if (entry.lookups > 0) return nullptr;
  // The number is free again: the kernel has no inode by it any more.
  byInode_.erase(it);
  // A still pinned item keeps its entry but loses its inode; a later lookup assigns one again,
  // possibly a different number, and the cached generation restarts.
  entry.inode = 0;
  entry.cachedGeneration = 0;
  return dropIfUnused(key);
}

bool InodeTable::holds(const FSItem* item) const {
  if (item == root_.get()) return true;
  MutexLock lock(mu_);
  return entries_.contains(item);
}

void InodeTable::pin(const std::shared_ptr<FSItem>& item) {
  // The root is held by root_ for the table's whole life, so it is never pinned.
  if (item == root_) return;
  MutexLock lock(mu_);
  Entry& entry = entries_[item.get()];
  if (!entry.item) entry.item = item;
  ++entry.pins;
}

std::shared_ptr<FSItem> InodeTable::unpin(const FSItem* item) {
  if (item == root_.get()) return nullptr;
  MutexLock lock(mu_);
  const auto it = entries_.find(item);
  // An unpin without a matching pin does nothing.
  if (it == entries_.end() || it->second.pins == 0) return nullptr;
  --it->second.pins;
  return dropIfUnused(item);
}

void InodeTable::addOpen(const std::shared_ptr<FSItem>& item, FSVolumeOpenModes modes) {
  MutexLock lock(mu_);
  OpenCounts& counts = opens_[item.get()];
  if (modes & kFSVolumeOpenModeRead) ++counts.readers;
  if (modes & kFSVolumeOpenModeWrite) ++counts.writers;
}

// Returns the modes other handles still hold open: two readers, with one read removed, leave
// kFSVolumeOpenModeRead. An unknown item gives 0.
FSVolumeOpenModes InodeTable::removeOpen(const FSItem* item, FSVolumeOpenModes modes) {
  MutexLock lock(mu_);
  const auto it = opens_.find(item);
  if (it == opens_.end()) return 0;
  OpenCounts& counts = it->second;
  if ((modes & kFSVolumeOpenModeRead) && counts.readers > 0) --counts.readers;
  if ((modes & kFSVolumeOpenModeWrite) && counts.writers > 0) --counts.writers;
  FSVolumeOpenModes kept = 0;
  if (counts.readers > 0) kept |= kFSVolumeOpenModeRead;
  if (counts.writers > 0) kept |= kFSVolumeOpenModeWrite;
  if (kept == 0) opens_.erase(it);
  return kept;
}

// Decides at open whether the kernel may keep its cached pages: only under the same nonzero
// generation as before, with no drop posted since. Cached under 5, an open with 5 keeps them and
// one with 6 does not; either way the new generation is recorded.
bool InodeTable::keepCachedPages(const FSItem* item, std::uint64_t generation) {
  MutexLock lock(mu_);
  const auto it = entries_.find(item);
  if (it == entries_.end() || it->second.inode == 0) return false;
  const bool keep =
      generation != 0 && it->second.cachedGeneration == generation && !it->second.dropPosted;
  it->second.cachedGeneration = generation;
  it->second.dropPosted = false;
  return keep;
}

// Returns the inode whose pages to drop once the generation moves from a known one, marking the
// drop so the next keepCachedPages keeps nothing; 0 means nothing to drop.
std::uint64_t InodeTable::staleCachedPages(const FSItem* item, std::uint64_t generation) {
  MutexLock lock(mu_);
  const auto it = entries_.find(item);
  if (it == entries_.end() || it->second.inode == 0) return 0;
  Entry& entry = it->second;
  // Nothing was opened yet, so nothing was cached under a generation.
  if (entry.cachedGeneration == 0 || entry.cachedGeneration == generation) return 0;
  entry.cachedGeneration = generation;
  entry.dropPosted = true;
  return entry.inode;
}

// Marks cached pages stale whatever their generation and returns the inode to drop, or 0 when the
// item has none.
std::uint64_t InodeTable::changedCachedPages(const FSItem* item) {
  MutexLock lock(mu_);
  const auto it = entries_.find(item);
  if (it == entries_.end() || it->second.inode == 0) return 0;
  // Whatever generation the pages were cached under, they may be stale.
  it->second.dropPosted = true;
  return it->second.inode;
}

// Moves out every held item and empties the table; the root is never among them, since it never
// gets an entry.
std::vector<std::shared_ptr<FSItem>> InodeTable::takeAll() {
  MutexLock lock(mu_);
  std::vector<std::shared_ptr<FSItem>> items;
  items.reserve(entries_.size());
  for (auto& [key, entry] : entries_) items.push_back(std::move(entry.item));
  entries_.clear();
  byInode_.clear();
  opens_.clear();
  return items;
}

// Counts pinned items without an inode as well.
std::size_t InodeTable::liveCount() const {
  MutexLock lock(mu_);
  return entries_.size();
}

}  // namespace varnel
