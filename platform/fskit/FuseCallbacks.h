#pragma once

#include <fuse_lowlevel.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/fskit/FSItem.h"
#include "platform/fskit/FSItemAttributes.h"
#include "platform/fskit/KernelReply.h"

// The libfuse low-level callbacks behind fuseOperations(), by concern:
// names and attributes (FuseNamespaceOps.cc), open files and directories
// (FuseFileOps.cc), extended attributes and volume statistics
// (FuseXattrOps.cc). Each is noexcept and replies exactly once, now or from
// the thread the volume replies on; the request's user data is its
// FuseSession.
namespace varnel::fuse_ops {

// ---- names and attributes ----
void opLookup(fuse_req_t req, fuse_ino_t parent, const char* name) noexcept;
void opForget(fuse_req_t req, fuse_ino_t inode, std::uint64_t count) noexcept;
void opForgetMulti(fuse_req_t req, std::size_t count, fuse_forget_data* forgets) noexcept;
void opGetattr(fuse_req_t req, fuse_ino_t inode, fuse_file_info* fi) noexcept;
void opSetattr(fuse_req_t req, fuse_ino_t inode, struct stat* attr, int toSet,
               fuse_file_info* fi) noexcept;
void opReadlink(fuse_req_t req, fuse_ino_t inode) noexcept;
void opMknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t rdev) noexcept;
void opMkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) noexcept;
void opSymlink(fuse_req_t req, const char* link, fuse_ino_t parent, const char* name) noexcept;
void opLink(fuse_req_t req, fuse_ino_t inode, fuse_ino_t newParent, const char* newName) noexcept;
void opUnlink(fuse_req_t req, fuse_ino_t parent, const char* name) noexcept;
void opRmdir(fuse_req_t req, fuse_ino_t parent, const char* name) noexcept;
void opRename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newParent,
              const char* newName, unsigned int flags) noexcept;

// ---- open files and directories ----
void opOpen(fuse_req_t req, fuse_ino_t inode, fuse_file_info* fi) noexcept;
void opOpendir(fuse_req_t req, fuse_ino_t inode, fuse_file_info* fi) noexcept;
void opRelease(fuse_req_t req, fuse_ino_t inode, fuse_file_info* fi) noexcept;
void opReleasedir(fuse_req_t req, fuse_ino_t inode, fuse_file_info* fi) noexcept;
void opReaddir(fuse_req_t req, fuse_ino_t inode, std::size_t size, off_t offset,
               fuse_file_info* fi) noexcept;
void opReaddirplus(fuse_req_t req, fuse_ino_t inode, std::size_t size, off_t offset,
                   fuse_file_info* fi) noexcept;
void opRead(fuse_req_t req, fuse_ino_t inode, std::size_t size, off_t offset,
            fuse_file_info* fi) noexcept;
void opWrite(fuse_req_t req, fuse_ino_t inode, const char* data, std::size_t size, off_t offset,
             fuse_file_info* fi) noexcept;
void opFsync(fuse_req_t req, fuse_ino_t inode, int dataOnly, fuse_file_info* fi) noexcept;
void opFlush(fuse_req_t req, fuse_ino_t inode, fuse_file_info* fi) noexcept;
void opCreate(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode,
              fuse_file_info* fi) noexcept;

// ---- extended attributes and volume statistics ----
void opStatfs(fuse_req_t req, fuse_ino_t inode) noexcept;
void opSetxattr(fuse_req_t req, fuse_ino_t inode, const char* name, const char* value,
                std::size_t size, int flags) noexcept;
void opGetxattr(fuse_req_t req, fuse_ino_t inode, const char* name, std::size_t size) noexcept;
void opListxattr(fuse_req_t req, fuse_ino_t inode, std::size_t size) noexcept;
void opRemovexattr(fuse_req_t req, fuse_ino_t inode, const char* name) noexcept;

// ---- shared by the groups ----

// Gets the attributes of an item the kernel is about to learn of, records
// the kernel's reference and hands the entry to `finish`, which replies it.
// When the reply does not reach the kernel, the reference is dropped again.
using EntryFinish = std::function<bool(const fuse_entry_param&)>;
void replyEntry(const KernelReplyPtr& k, std::shared_ptr<FSItem> item, const EntryFinish& finish);
// The same with the attributes already at hand.
void replyEntry(const KernelReplyPtr& k, const std::shared_ptr<FSItem>& item,
                const FSItemAttributes& attributes, const EntryFinish& finish);
// The same, replying the entry alone.
void replyEntry(const KernelReplyPtr& k, std::shared_ptr<FSItem> item);

}  // namespace varnel::fuse_ops
