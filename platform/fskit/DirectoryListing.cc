/*
 * Reads a directory's entries once through packEntry, then serves fuse readdir pages, plain or
 * with attributes, from that snapshot by position. Items handed with entries are pinned while the
 * listing lives and unpinned in the destructor. plusPage passes on stored attributes only while
 * they are still current.
 */
#include "platform/fskit/DirectoryListing.h"

#include <sys/stat.h>

#include <string>

#include "platform/fskit/FuseAttributes.h"

namespace varnel::fuse_ops {

namespace {

// A name the kernel could not take as one path component is left out
// rather than handed on as something else.
bool isPathComponent(const std::string& bytes) {
  // Empty names, and names containing '/' or NUL, are rejected.
  return !bytes.empty() && bytes.find('/') == std::string::npos &&
         bytes.find('\0') == std::string::npos;
}

}  // namespace

// The change count and the read time are taken here, before any entry is packed.
DirectoryListing::DirectoryListing(FuseSession& session, std::uint64_t selfInode,
                                   std::uint64_t parentInode)
    : session_(session),
      localChangesAtRead_(session.localChanges()),
      readAt_(std::chrono::steady_clock::now()) {
  entries_.push_back({".", FSItemType::directory, selfInode, std::nullopt, nullptr});
  entries_.push_back({"..", FSItemType::directory, parentInode, std::nullopt, nullptr});
}

DirectoryListing::~DirectoryListing() {
  for (Entry& entry : entries_) {
    // Balances the pin taken in packEntry; reclaimLater receives whatever unpin returns.
    if (entry.item) session_.reclaimLater(session_.inodes().unpin(entry.item.get()));
  }
}

bool DirectoryListing::packEntry(const FSFileName& name, FSItemType type, FSItemIdentifier itemID,
                                 FSDirectoryCookie, const FSItemAttributes* attributes,
                                 std::shared_ptr<FSItem> item) {
  // After close, returning false ends the enumeration.
  if (closed_) return false;
  // The volume's own "." and ".." are skipped because positions 0 and 1 already hold them;
  // returning true keeps the enumeration going.
  if (!isPathComponent(name.data()) || name.data() == "." || name.data() == "..") return true;
  Entry entry{name.data(), type, kernelInodeFor(itemID), std::nullopt, nullptr};
  // Attributes are kept, and the item pinned, only when both are given.
  if (attributes && item) {
    entry.attributes = *attributes;
    session_.inodes().pin(item);
    entry.item = std::move(item);
  }
  entries_.push_back(std::move(entry));
  return true;
}

bool DirectoryListing::attributesStillCurrent() const {
  const auto age = std::chrono::steady_clock::now() - readAt_;
  // With attrTimeout 1 s, entryTimeout 0.5 s and an age of 0.7 s this is false: the smaller
  // timeout governs.
  return session_.localChanges() == localChangesAtRead_ &&
         age <= std::chrono::duration<double>(session_.options().attrTimeout) &&
         age <= std::chrono::duration<double>(session_.options().entryTimeout);
}

std::vector<char> DirectoryListing::plainPage(fuse_req_t req, std::size_t size,
                                              off_t offset) const {
  std::vector<char> page(size);
  std::size_t used = 0;
  // The offset is a position, so offset 0 starts at "."; each entry is written with offset i+1, so
  // the next call resumes just after it.
  for (std::size_t i = static_cast<std::size_t>(offset); i < entries_.size(); ++i) {
    const Entry& entry = entries_[i];
    struct stat st {};
    st.st_ino = entry.inode;
    st.st_mode = typeBits(entry.type);
    // With a null buffer of size 0 the call only returns the bytes the entry needs.
    const std::size_t needed = fuse_add_direntry(req, nullptr, 0, entry.name.c_str(), nullptr, 0);
    // Stops before the first entry that would not fit, so no entry is ever split across pages.
    if (used + needed > size) break;
    fuse_add_direntry(req, page.data() + used, size - used, entry.name.c_str(), &st,
                      static_cast<off_t>(i + 1));
    used += needed;
  }
  // Shrinks the page to the bytes actually written.
  page.resize(used);
  return page;
}

std::vector<char> DirectoryListing::plusPage(fuse_req_t req, std::size_t size, off_t offset,
                                             std::vector<std::uint64_t>& lookedUp) const {
  // Checked once per page, so every entry on a page is treated alike.
  const bool current = attributesStillCurrent();
  std::vector<char> page(size);
  std::size_t used = 0;
  for (std::size_t i = static_cast<std::size_t>(offset); i < entries_.size(); ++i) {
    const Entry& entry = entries_[i];
    const std::size_t needed =
        fuse_add_direntry_plus(req, nullptr, 0, entry.name.c_str(), nullptr, 0);
    if (used + needed > size) break;
    // Node 0 tells the kernel the entry carries nothing to keep ("." and
    // ".." always, so their lookup counts stay untouched).
    fuse_entry_param e{};
    e.attr.st_ino = entry.inode;
    e.attr.st_mode = typeBits(entry.type);
    if (current && entry.item && entry.attributes) {
      // Each attributed entry counts as one kernel lookup, recorded so the caller can undo it if
      // the page never reaches the kernel.
      e.ino = session_.inodes().addLookup(entry.item, entry.attributes->fileID);
      lookedUp.push_back(e.ino);
      e.attr = toStat(*entry.attributes, e.ino);
      e.attr_timeout = session_.options().attrTimeout;
      e.entry_timeout = session_.options().entryTimeout;
      noteContents(session_, entry.item, *entry.attributes);
    } else if (entry.item) {
      // Without trusted attributes, an item the inode table already numbers (nonzero) shows that
      // number instead of the listing's.
      if (const std::uint64_t known = session_.inodes().inode(entry.item.get())) {
        e.attr.st_ino = known;
      }
    }
    fuse_add_direntry_plus(req, page.data() + used, size - used, entry.name.c_str(), &e,
                           static_cast<off_t>(i + 1));
    used += needed;
  }
  page.resize(used);
  return page;
}

}  // namespace varnel::fuse_ops
