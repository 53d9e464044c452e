/*
 * Converts between the kernel's forms and the volume's: file type bits and item types, volume
 * identifiers and kernel inodes, volume attributes and `struct stat`, open flags and open modes,
 * and "user." extended attribute names. Building a `stat` takes the type bits from the item's type
 * and only the permission bits from its mode. noteContents asks the session's inode table whether
 * the kernel's cached pages of a file are stale, and drops them when they are.
 */
#include "platform/fskit/FuseAttributes.h"

#include <fcntl.h>
#include <fuse_lowlevel.h>

#include <string>

namespace varnel::fuse_ops {

mode_t typeBits(FSItemType type) {
  switch (type) {
    case FSItemType::directory: return S_IFDIR;
    case FSItemType::symlink: return S_IFLNK;
    case FSItemType::fifo: return S_IFIFO;
    case FSItemType::charDevice: return S_IFCHR;
    case FSItemType::blockDevice: return S_IFBLK;
    case FSItemType::socket: return S_IFSOCK;
    case FSItemType::file:
    case FSItemType::unknown: break;
  }
  // File and unknown types both fall through to a regular file.
  return S_IFREG;
}

FSItemType itemType(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFDIR: return FSItemType::directory;
    case S_IFLNK: return FSItemType::symlink;
    case S_IFIFO: return FSItemType::fifo;
    case S_IFCHR: return FSItemType::charDevice;
    case S_IFBLK: return FSItemType::blockDevice;
    case S_IFSOCK: return FSItemType::socket;
    default: return FSItemType::file;
  }
}

std::uint64_t kernelInodeFor(FSItemIdentifier id) {
  return id == kFSItemIdentifierRootDirectory ? FUSE_ROOT_ID : id;
}

struct stat toStat(const FSItemAttributes& a, std::uint64_t inode) {
  struct stat st {};
  st.st_ino = inode;
  // Only the low twelve bits of `a.mode` survive; a directory with mode 0100755 gives
  // S_IFDIR|0755.
  st.st_mode = typeBits(a.type) | (a.mode & 07777);
  st.st_nlink = a.linkCount;
  st.st_uid = a.uid;
  st.st_gid = a.gid;
  st.st_size = static_cast<off_t>(a.size);
  // Counts 512-byte units, rounded up: an allocSize of 1000 gives (1000+511)/512 = 2.
  st.st_blocks = static_cast<blkcnt_t>((a.allocSize + 511) / 512);
  st.st_blksize = 4096;
  st.st_atim = a.accessTime;
  st.st_mtim = a.modifyTime;
  st.st_ctim = a.changeTime;
  return st;
}

void noteContents(FuseSession& s, const std::shared_ptr<FSItem>& item, const FSItemAttributes& a) {
  if (a.type != FSItemType::file) return;
  // Zero means nothing to drop; any other value is passed on to be invalidated.
  if (const std::uint64_t stale = s.inodes().staleCachedPages(item.get(), a.contentGeneration)) {
    s.invalidateCachedPages(stale);
  }
}

FSVolumeOpenModes openModes(int flags) {
  switch (flags & O_ACCMODE) {
    case O_WRONLY: return kFSVolumeOpenModeWrite;
    case O_RDWR: return kFSVolumeOpenModeRead | kFSVolumeOpenModeWrite;
    // O_RDONLY and any other access value open for reading.
    default: return kFSVolumeOpenModeRead;
  }
}

FSItemSetAttributesRequest creationAttributes(mode_t mode, FSItemType type) {
  FSItemSetAttributesRequest request;
  request.attributes.type = type;
  request.attributes.mode = mode & 07777;
  request.attributes.validMask = kFSItemAttributeType | kFSItemAttributeMode;
  return request;
}

timespec timeOrNow(const timespec& given, bool now) {
  // When `now` is set, `given` is ignored and the realtime clock is read.
  if (!now) return given;
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts;
}

bool isUserAttributeName(const char* name) {
  return std::string_view(name).starts_with(kUserNamespace);
}

FSFileName volumeAttributeName(const char* name) {
  // Expects a name isUserAttributeName accepted: "user.tag" gives "tag".
  return FSFileName(std::string(std::string_view(name).substr(kUserNamespace.size())));
}

}  // namespace varnel::fuse_ops
