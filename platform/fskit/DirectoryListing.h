#pragma once

#include <fuse_lowlevel.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/fskit/FSDirectoryEntryPacker.h"
#include "platform/fskit/FuseSession.h"

namespace varnel::fuse_ops {

// What the kernel edge read of one directory when it was opened (or
// rewound): every entry in the volume's order, with the attributes and items
// the volume handed with them. All pages of one open directory come from it,
// so a listing in progress is one consistent snapshot, whatever is renamed
// or created in the folder meanwhile; a later open or rewind reads anew.
//
// Positions: 0 is ".", 1 is "..", then the volume's entries; an entry's
// kernel offset is the position after it.
//
// Items handed with entries are pinned in the session's inode table while
// the listing lives and unpinned (reclaimed when nothing else holds them)
// when it goes. Filled by one enumeration on one thread; after close() it
// is read-only and may be shared between threads. The session must outlive
// it.
class DirectoryListing final : public FSDirectoryEntryPacker {
 public:
  // `selfInode` and `parentInode` are what "." and ".." show.
  DirectoryListing(FuseSession& session, std::uint64_t selfInode, std::uint64_t parentInode);
  DirectoryListing(const DirectoryListing&) = delete;
  DirectoryListing& operator=(const DirectoryListing&) = delete;
  ~DirectoryListing() override;

  // Never full: the whole folder is read at once.
  bool packEntry(const FSFileName& name, FSItemType type, FSItemIdentifier itemID,
                 FSDirectoryCookie nextCookie, const FSItemAttributes* attributes,
                 std::shared_ptr<FSItem> item) override;
  // Ends the filling; later packs are refused.
  void close() { closed_ = true; }

  std::size_t size() const { return entries_.size(); }

  // One page of a plain listing from position `offset`, at most `size` bytes.
  std::vector<char> plainPage(fuse_req_t req, std::size_t size, off_t offset) const;

  // One page of a listing with attributes. Entries whose item and
  // attributes can be trusted now carry them, each as one kernel lookup of
  // the item (added to `lookedUp`, which the caller forgets again when the
  // page does not reach the kernel); other entries carry none, and the
  // kernel looks them up when it needs them.
  std::vector<char> plusPage(fuse_req_t req, std::size_t size, off_t offset,
                             std::vector<std::uint64_t>& lookedUp) const;

 private:
  struct Entry {
    std::string name;
    FSItemType type = FSItemType::unknown;
    std::uint64_t inode = 0;
    std::optional<FSItemAttributes> attributes;
    std::shared_ptr<FSItem> item;
  };

  // Attributes read at the open go stale: they are handed on only while
  // they are younger than the kernel may keep them and no local change
  // (whose own reply told the kernel newer ones) finished since the read.
  bool attributesStillCurrent() const;

  FuseSession& session_;
  std::vector<Entry> entries_;
  bool closed_ = false;
  // Taken before the volume was asked, so a change that raced the read
  // counts as newer.
  const std::uint64_t localChangesAtRead_;
  const std::chrono::steady_clock::time_point readAt_;
};

}  // namespace varnel::fuse_ops
