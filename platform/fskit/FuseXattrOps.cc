/*
 * Answers the kernel's statfs and extended-attribute requests for a FuseSession. Each callback
 * runs inside serve, which hands it a KernelReplyPtr through which the reply goes out. The
 * attribute callbacks turn the inode into an item with itemOrReply and map a "user." name to the
 * volume's name. They then pass a reply object, wrapped with guarded, to callVolume, and the
 * volume's answer becomes a kernel error, size or buffer. Removal uses the volume's setXattr with
 * no value and the remove policy.
 */
#include <fuse_lowlevel.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/fskit/FuseAttributes.h"
#include "platform/fskit/FuseCallbacks.h"
#include "platform/fskit/KernelReply.h"

// Callbacks on extended attributes ("user.<name>" is the volume's <name>)
// and the volume's statistics.
namespace varnel::fuse_ops {

void opStatfs(fuse_req_t req, fuse_ino_t) noexcept {
  serve(req, [&](const KernelReplyPtr& k) {
    FSVolume& volume = k->session().volume();
    const FSStatFSResult r = volume.volumeStatistics();
    // A volume that reports no block size is counted in 4096-byte blocks, and the byte totals are
    // divided down with the remainder dropped: 10000 free bytes at 4096 give 2 free blocks.
    const std::uint64_t block = r.blockSize == 0 ? 4096 : r.blockSize;
    struct statvfs st {};
    st.f_bsize = block;
    st.f_frsize = block;
    st.f_blocks = r.totalBytes / block;
    st.f_bfree = r.freeBytes / block;
    st.f_bavail = r.availableBytes / block;
    st.f_files = r.totalFiles;
    st.f_ffree = r.freeFiles;
    // The volume reports one free-file count, so the free count for unprivileged callers equals
    // the total free count.
    st.f_favail = r.freeFiles;
    st.f_namemax = static_cast<unsigned long>(volume.maximumNameLength());
    k->statfs(st);
  });
}

void opSetxattr(fuse_req_t req, fuse_ino_t inode, const char* name, const char* value,
                std::size_t size, int flags) noexcept {
  serve(req, [&](KernelReplyPtr k) {
    if (!isUserAttributeName(name)) return k->error(EOPNOTSUPP);
    auto item = itemOrReply(k, inode);
    if (!item) return;
    // XATTR_REPLACE is tested last, so flags with both bits set map to mustReplace; with neither
    // bit set the value is always set.
    FSSetXattrPolicy policy = FSSetXattrPolicy::alwaysSet;
    if (flags & XATTR_CREATE) policy = FSSetXattrPolicy::mustCreate;
    if (flags & XATTR_REPLACE) policy = FSSetXattrPolicy::mustReplace;
    // The value is copied into FSData before the volume sees it, since the kernel's buffer belongs
    // to the request.
    FSData bytes(reinterpret_cast<const std::uint8_t*>(value),
                 reinterpret_cast<const std::uint8_t*>(value) + size);
    // One handler answers both outcomes with k->error(code); in libfuse an error reply with code 0
    // is the success reply.
    FSVolumeReply reply(guarded(k, [k](const FSError& error) { k->error(error.code()); }),
                        errorTo(k));
    const FSFileName attributeName = volumeAttributeName(name);
    callVolume(reply, [&](const auto& h) {
      k->session().volume().setXattr(attributeName, std::move(bytes), item, policy, h);
    });
  });
}

void opGetxattr(fuse_req_t req, fuse_ino_t inode, const char* name, std::size_t size) noexcept {
  serve(req, [&](KernelReplyPtr k) {
    // Only "user." names reach the volume; the other namespaces are not
    // supported at all, as setting them says too. "Not supported" (rather
    // than "no such attribute") lets tools stop asking: `ls -l` reads the
    // security label and the access ACL of every entry, and the kernel does
    // not cache the answer, but ls stops for the whole mount after the first
    // EOPNOTSUPP.
    if (!isUserAttributeName(name)) return k->error(EOPNOTSUPP);
    auto item = itemOrReply(k, inode);
    if (!item) return;
    // Follows the getxattr size protocol: size 0 asks only for the length, and a larger value than
    // the buffer gives ERANGE. For a 12-byte value, size 0 replies 12 and size 8 replies ERANGE. A
    // reply with neither value nor error counts as an absent attribute.
    FSXattrValueReply reply(guarded(k,
                                    [k, size](std::optional<FSData> value, const FSError& error) {
                                      if (error) return k->error(error.code());
                                      if (!value) return k->error(ENODATA);
                                      if (size == 0) return k->xattrSize(value->size());
                                      if (value->size() > size) return k->error(ERANGE);
                                      k->buffer(value->data(), value->size());
                                    }),
                            errorTo(k));
    const FSFileName attributeName = volumeAttributeName(name);
    callVolume(reply,
               [&](const auto& h) { k->session().volume().getXattr(attributeName, item, h); });
  });
}

void opListxattr(fuse_req_t req, fuse_ino_t inode, std::size_t size) noexcept {
  serve(req, [&](KernelReplyPtr k) {
    auto item = itemOrReply(k, inode);
    if (!item) return;
    FSXattrNamesReply reply(
        guarded(
            k,
            [k, size](const std::optional<std::vector<FSFileName>>& names, const FSError& error) {
              if (error) return k->error(error.code());
              // Builds the kernel's list form: every listed name gets the kUserNamespace prefix
              // and a closing NUL, so the length is the sum of prefix, name and one per name.
              std::string list;
              // A reply with no names gives an empty list, whose length is 0.
              for (const auto& n : names.value_or(std::vector<FSFileName>{})) {
                // A name with NUL cannot be listed in the kernel's form.
                if (n.empty() || n.data().find('\0') != std::string::npos) continue;
                list.append(kUserNamespace);
                list.append(n.data());
                list.push_back('\0');
              }
              // The size check runs on the filtered list, so skipped names do not count toward
              // ERANGE.
              if (size == 0) return k->xattrSize(list.size());
              if (list.size() > size) return k->error(ERANGE);
              k->buffer(list.data(), list.size());
            }),
        errorTo(k));
    callVolume(reply, [&](const auto& h) { k->session().volume().listXattrs(item, h); });
  });
}

void opRemovexattr(fuse_req_t req, fuse_ino_t inode, const char* name) noexcept {
  serve(req, [&](KernelReplyPtr k) {
    // Names outside the user namespace are refused before the inode is resolved.
    if (!isUserAttributeName(name)) return k->error(EOPNOTSUPP);
    auto item = itemOrReply(k, inode);
    if (!item) return;
    FSVolumeReply reply(guarded(k, [k](const FSError& error) { k->error(error.code()); }),
                        errorTo(k));
    const FSFileName attributeName = volumeAttributeName(name);
    // The volume's error, such as a missing attribute, reaches the kernel unchanged.
    callVolume(reply, [&](const auto& h) {
      k->session().volume().setXattr(attributeName, std::nullopt, item, FSSetXattrPolicy::remove,
                                     h);
    });
  });
}

}  // namespace varnel::fuse_ops
