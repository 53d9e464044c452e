#include "platform/fskit/FuseOperations.h"

#include <fuse_lowlevel.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "Shared/Support/Mutex.h"
#include "platform/fskit/FuseSession.h"

namespace varnel {

namespace {

constexpr std::string_view kUserNamespace = "user.";

FuseSession* sessionOf(fuse_req_t req) { return static_cast<FuseSession*>(fuse_req_userdata(req)); }

// The one reply of one kernel request. Whoever claims it first answers; the
// request counts as pending on the session until then. Dropping the last
// reference without an answer replies EIO, so a chain of volume calls that
// loses its way still answers the kernel.
class KernelReply {
 public:
  explicit KernelReply(fuse_req_t req) : req_(req), session_(sessionOf(req)) {
    session_->requestStarted();
  }
  KernelReply(const KernelReply&) = delete;
  KernelReply& operator=(const KernelReply&) = delete;
  ~KernelReply() { error(EIO); }

  FuseSession& session() const { return *session_; }

  void error(int code) noexcept {
    if (claim()) finish(fuse_reply_err(req_, code));
  }
  bool entry(const fuse_entry_param& e) noexcept {
    return claim() && finish(fuse_reply_entry(req_, &e)) == 0;
  }
  bool create(const fuse_entry_param& e, const fuse_file_info& fi) noexcept {
    return claim() && finish(fuse_reply_create(req_, &e, &fi)) == 0;
  }
  bool open(const fuse_file_info& fi) noexcept {
    return claim() && finish(fuse_reply_open(req_, &fi)) == 0;
  }
  void attr(const struct stat& st, double timeout) noexcept {
    if (claim()) finish(fuse_reply_attr(req_, &st, timeout));
  }
  void buffer(const void* data, std::size_t size) noexcept {
    if (claim()) finish(fuse_reply_buf(req_, static_cast<const char*>(data), size));
  }
  void written(std::size_t count) noexcept {
    if (claim()) finish(fuse_reply_write(req_, count));
  }
  void readlink(const std::string& target) noexcept {
    if (claim()) finish(fuse_reply_readlink(req_, target.c_str()));
  }
  void xattrSize(std::size_t size) noexcept {
    if (claim()) finish(fuse_reply_xattr(req_, size));
  }
  void statfs(const struct statvfs& st) noexcept {
    if (claim()) finish(fuse_reply_statfs(req_, &st));
  }

 private:
  bool claim() noexcept { return !replied_.exchange(true); }
  int finish(int result) noexcept {
    session_->requestFinished();
    return result;
  }

  fuse_req_t req_;
  FuseSession* session_;
  std::atomic<bool> replied_{false};
};

using KernelReplyPtr = std::shared_ptr<KernelReply>;

// Wraps a reply body so that nothing it throws reaches the volume that
// called the reply handler.
template <typename F>
auto guarded(KernelReplyPtr k, F body) {
  return [k, body = std::move(body)](auto&&... args) mutable noexcept {
    try {
      body(std::forward<decltype(args)>(args)...);
    } catch (...) {
      k->error(FSError(std::current_exception()).code());
    }
  };
}

std::function<void(int)> errorTo(KernelReplyPtr k) {
  return [k](int code) noexcept { k->error(code); };
}

// Calls into the volume; an exception that escapes before the volume replied
// becomes the reply.
template <typename Handler, typename Call>
void callVolume(const Handler& handler, Call&& call) noexcept {
  try {
    call(handler);
  } catch (...) {
    handler.fail(FSError(std::current_exception()));
  }
}

// Runs a callback body so that no exception leaves a C callback.
template <typename F>
void serve(fuse_req_t req, F body) noexcept {
  std::shared_ptr<KernelReply> k;
  try {
    k = std::make_shared<KernelReply>(req);
    k->session().noteServing();
    body(k);
  } catch (...) {
    if (k) {
      k->error(FSError(std::current_exception()).code());
    } else {
      fuse_reply_err(req, ENOMEM);
    }
  }
}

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
  st.st_mode = typeBits(a.type) | (a.mode & 07777);
  st.st_nlink = a.linkCount;
  st.st_uid = a.uid;
  st.st_gid = a.gid;
  st.st_size = static_cast<off_t>(a.size);
  st.st_blocks = static_cast<blkcnt_t>((a.allocSize + 511) / 512);
  st.st_blksize = 4096;
  st.st_atim = a.accessTime;
  st.st_mtim = a.modifyTime;
  st.st_ctim = a.changeTime;
  return st;
}

// Served attributes that show a file's contents changed since the kernel
// cached them drop the kernel's pages of it.
void noteContents(FuseSession& s, const std::shared_ptr<FSItem>& item, const FSItemAttributes& a) {
  if (a.type != FSItemType::file) return;
  if (const std::uint64_t stale = s.inodes().staleCachedPages(item.get(), a.contentGeneration)) {
    s.invalidateCachedPages(stale);
  }
}

FSVolumeOpenModes openModes(int flags) {
  switch (flags & O_ACCMODE) {
    case O_WRONLY: return kFSVolumeOpenModeWrite;
    case O_RDWR: return kFSVolumeOpenModeRead | kFSVolumeOpenModeWrite;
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

bool isUserAttributeName(const char* name) {
  return std::string_view(name).starts_with(kUserNamespace);
}

FSFileName volumeAttributeName(const char* name) {
  return FSFileName(std::string(std::string_view(name).substr(kUserNamespace.size())));
}

using OpenFile = FuseOpenHandle;

struct OpenDirectory : FuseOpenHandle {
  using FuseOpenHandle::FuseOpenHandle;
  Mutex mu;
  FSDirectoryVerifier verifier GUARDED_BY(mu) = kFSDirectoryVerifierInitial;
};

// An item the edge holds for the length of one request chain, so that the
// volume does not reclaim it midway; letting go reclaims it when nothing
// else holds it.
class PinnedItem {
 public:
  PinnedItem(FuseSession& session, std::shared_ptr<FSItem> item)
      : session_(session), item_(std::move(item)) {
    session_.inodes().pin(item_);
  }
  PinnedItem(const PinnedItem&) = delete;
  PinnedItem& operator=(const PinnedItem&) = delete;
  ~PinnedItem() {
    FuseSession& s = session_;
    s.post([&s, item = std::move(item_)] { s.reclaim(s.inodes().unpin(item.get())); });
  }
  const std::shared_ptr<FSItem>& item() const { return item_; }

 private:
  FuseSession& session_;
  std::shared_ptr<FSItem> item_;
};

using PinnedItemPtr = std::shared_ptr<PinnedItem>;
using PinnedLookup = std::function<void(PinnedItemPtr, FSError)>;

// Looks a name up for the edge's own use (unlink, rename); the item is
// pinned until the returned pointer is dropped.
void lookupPinned(FuseSession& s, std::shared_ptr<FSItem> directory, FSFileName name,
                  PinnedLookup done) {
  FSItemAndNameReply reply(
      [&s, done](std::shared_ptr<FSItem> item, std::optional<FSFileName>, FSError error) {
        PinnedItemPtr pinned;
        if (!error && !item) error = FSError(EIO);
        if (!error) pinned = std::make_shared<PinnedItem>(s, std::move(item));
        s.post([done, pinned, error] { done(pinned, error); });
      },
      [&s, done](int code) { s.post([done, code] { done(nullptr, FSError(code)); }); });
  callVolume(reply, [&](const auto& h) { s.volume().lookupItem(name, directory, h); });
}

// Gets the attributes of an item the kernel is about to learn of, records
// the kernel's reference and hands the entry to `finish`, which replies it.
// When the reply does not reach the kernel, the reference is dropped again.
using EntryFinish = std::function<bool(const fuse_entry_param&)>;

void replyEntry(KernelReplyPtr k, std::shared_ptr<FSItem> item, EntryFinish finish) {
  FuseSession& s = k->session();
  FSAttributesReply reply(
      guarded(k, [k, &s, item, finish](std::optional<FSItemAttributes> attributes, FSError error) {
        if (error) return k->error(error.code());
        if (!attributes) return k->error(EIO);
        const std::uint64_t inode = s.inodes().addLookup(item, attributes->fileID);
        noteContents(s, item, *attributes);
        fuse_entry_param e{};
        e.ino = inode;
        e.attr = toStat(*attributes, inode);
        e.attr_timeout = s.options().attrTimeout;
        e.entry_timeout = s.options().entryTimeout;
        if (!finish(e)) s.reclaimLater(s.inodes().forget(inode, 1));
      }),
      errorTo(k));
  callVolume(reply, [&](const auto& h) { s.volume().getAttributes({}, item, h); });
}

void replyEntry(KernelReplyPtr k, std::shared_ptr<FSItem> item) {
  replyEntry(k, std::move(item), [k](const fuse_entry_param& e) { return k->entry(e); });
}

// Resolves an inode the kernel names; replies ESTALE for one it should not
// know.
std::shared_ptr<FSItem> itemOrReply(const KernelReplyPtr& k, fuse_ino_t inode) {
  auto item = k->session().inodes().item(inode);
  if (!item) k->error(ESTALE);
  return item;
}

// A page of a plain directory listing, in the kernel's dirent format.
class FusePacker final : public FSDirectoryEntryPacker {
 public:
  FusePacker(fuse_req_t req, std::size_t size) : req_(req), buffer_(size) {}

  bool packEntry(const FSFileName& name, FSItemType type, FSItemIdentifier itemID,
                 FSDirectoryCookie nextCookie, const FSItemAttributes*) override {
    if (closed_) return false;
    const std::string& bytes = name.data();
    // A name the kernel could not take as one path component is left out
    // rather than handed on as something else.
    if (bytes.empty() || bytes.find('/') != std::string::npos ||
        bytes.find('\0') != std::string::npos) {
      return true;
    }
    struct stat st {};
    st.st_ino = kernelInodeFor(itemID);
    st.st_mode = typeBits(type);
    const std::size_t needed = fuse_add_direntry(req_, nullptr, 0, bytes.c_str(), nullptr, 0);
    if (used_ + needed > buffer_.size()) return false;
    fuse_add_direntry(req_, buffer_.data() + used_, buffer_.size() - used_, bytes.c_str(), &st,
                      static_cast<off_t>(nextCookie));
    used_ += needed;
    return true;
  }

  // After the reply the page belongs to the kernel; late packs are refused.
  void close() { closed_ = true; }
  const char* data() const { return buffer_.data(); }
  std::size_t size() const { return used_; }

 private:
  fuse_req_t req_;
  std::vector<char> buffer_;
  std::size_t used_ = 0;
  std::atomic<bool> closed_{false};
};

// ---- callbacks ----------------------------------------------------------

void opInit(void*, fuse_conn_info* conn) noexcept {
  // O_TRUNC reaches the volume as a size change, which it knows how to do.
  conn->want &= ~static_cast<unsigned>(FUSE_CAP_ATOMIC_O_TRUNC);
  conn->want &= ~static_cast<unsigned>(FUSE_CAP_EXPORT_SUPPORT);
}

void opDestroy(void* userdata) noexcept { static_cast<FuseSession*>(userdata)->destroyVolume(); }

void opLookup(fuse_req_t req, fuse_ino_t parent, const char* name) noexcept {
  serve(req, [&](KernelReplyPtr k) {
    auto directory = itemOrReply(k, parent);
    if (!directory) return;
    FSItemAndNameReply reply(
        guarded(k, [k](std::shared_ptr<FSItem> item, std::optional<FSFileName>, FSError error) {
          if (error) return k->error(error.code());
          if (!item) return k->error(EIO);
          k->session().post([k, item] { replyEntry(k, item); });
        }),
        errorTo(k));
    FSFileName fileName{std::string(name)};
    callVolume(reply, [&](const auto& h) { k->session().volume().lookupItem(fileName, directory, h); });
  });
}

void opForget(fuse_req_t req, fuse_ino_t inode, std::uint64_t count) noexcept {
  FuseSession* s = sessionOf(req);
  try {
    s->reclaim(s->inodes().forget(inode, count));
  } catch (...) {
  }
  fuse_reply_none(req);
}

void opForgetMulti(fuse_req_t req, std::size_t count, fuse_forget_data* forgets) noexcept {
  FuseSession* s = sessionOf(req);
  try {
    for (std::size_t i = 0; i < count; ++i) {
      s->reclaim(s->inodes().forget(forgets[i].ino, forgets[i].nlookup));
    }
  } catch (...) {
  }
  fuse_reply_none(req);
}

void opGetattr(fuse_req_t req, fuse_ino_t inode, fuse_file_info*) noexcept {
  serve(req, [&](KernelReplyPtr k) {
    auto item = itemOrReply(k, inode);
    if (!item) return;
    FSAttributesReply reply(
        guarded(k, [k, item, inode](std::optional<FSItemAttributes> attributes, FSError error) {
          if (error) return k->error(error.code());
          if (!attributes) return k->error(EIO);
          k->attr(toStat(*attributes, inode), k->session().options().attrTimeout);
          noteContents(k->session(), item, *attributes);
        }),
        errorTo(k));
    callVolume(reply, [&](const auto& h) { k->session().volume().getAttributes({}, item, h); });
  });
}

timespec timeOrNow(const timespec& given, bool now) {
  if (!now) return given;
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts;
}

void opSetattr(fuse_req_t req, fuse_ino_t inode, struct stat* attr, int toSet,
               fuse_file_info*) noexcept {
  serve(req, [&](KernelReplyPtr k) {
    auto item = itemOrReply(k, inode);
    if (!item) return;
    FSItemSetAttributesRequest request;
    FSItemAttributes& a = request.attributes;
    if (toSet & FUSE_SET_ATTR_MODE) {
      a.mode = attr->st_mode & 07777;
      a.validMask |= kFSItemAttributeMode;
    }
    if (toSet & FUSE_SET_ATTR_UID) {
      a.uid = attr->st_uid;
      a.validMask |= kFSItemAttributeUID;
    }
    if (toSet & FUSE_SET_ATTR_GID) {
      a.gid = attr->st_gid;
      a.validMask |= kFSItemAttributeGID;
    }
    if (toSet & FUSE_SET_ATTR_SIZE) {
      a.size = static_cast<std::uint64_t>(attr->st_size);
      a.validMask |= kFSItemAttributeSize;
    }
    if (toSet & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_ATIME_NOW)) {
      a.accessTime = timeOrNow(attr->st_atim, toSet & FUSE_SET_ATTR_ATIME_NOW);
      a.validMask |= kFSItemAttributeAccessTime;
    }
    if (toSet & (FUSE_SET_ATTR_MTIME | FUSE_SET_ATTR_MTIME_NOW)) {
      a.modifyTime = timeOrNow(attr->st_mtim, toSet & FUSE_SET_ATTR_MTIME_NOW);
      a.validMask |= kFSItemAttributeModifyTime;
    }
    if (toSet & FUSE_SET_ATTR_CTIME) {
      a.changeTime = attr->st_ctim;
      a.validMask |= kFSItemAttributeChangeTime;
    }
    FSAttributesReply reply(
        guarded(k, [k, item, inode](std::optional<FSItemAttributes> attributes, FSError error) {
          if (error) return k->error(error.code());
          if (!attributes) return k->error(EIO);
          k->attr(toStat(*attributes, inode), k->session().options().attrTimeout);
          noteContents(k->session(), item, *attributes);
        }),
        errorTo(k));
    callVolume(reply, [&](const auto& h) {
      k->session().volume().setAttributes(std::move(request), item, h);
    });
  });
}

void opReadlink(fuse_req_t req, fuse_ino_t inode) noexcept {
  serve(req, [&](KernelReplyPtr k) {
    auto item = itemOrReply(k, inode);
    if (!item) return;
    FSNameReply reply(guarded(k,
                              [k](std::optional<FSFileName> target, FSError error) {
                                if (error) return k->error(error.code());
                                if (!target) return k->error(EIO);
                                k->readlink(target->data());
                              }),
                      errorTo(k));
    callVolume(reply, [&](const auto& h) { k->session().volume().readSymbolicLink(item, h); });
  });
}

// Create-like operations reply the new item's entry.
FSItemAndNameReply entryOfNewItem(KernelReplyPtr k) {
  return FSItemAndNameReply(
      guarded(k,
              [k](std::shared_ptr<FSItem> item, std::optional<FSFileName>, FSError error) {
                if (error) return k->error(error.code());
                if (!item) return k->error(EIO);
                k->session().post([k, item] { replyEntry(k, item); });
              }),
      errorTo(k));
}

void createNode(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode,
                FSItemType type) noexcept {
  serve(req, [&](KernelReplyPtr k) {
    auto directory = itemOrReply(k, parent);
    if (!directory) return;
    FSFileName fileName{std::string(name)};
    const auto request = creationAttributes(mode, type);
    callVolume(entryOfNewItem(k), [&](const auto& h) {
      k->session().volume().createItem(fileName, type, directory, request, h);
    });
  });
}

void opMknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t) noexcept {
  createNode(req, parent, name, mode, itemType(mode));
}

void opMkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) noexcept {
  createNode(req, parent, name, mode, FSItemType::directory);
}

void opSymlink(fuse_req_t req, const char* link, fuse_ino_t parent, const char* name) noexcept {
  serve(req, [&](KernelReplyPtr k) {
    auto directory = itemOrReply(k, parent);
    if (!directory) return;
    FSFileName fileName{std::string(name)};
    FSFileName contents{std::string(link)};
    const auto request = creationAttributes(0777, FSItemType::symlink);
    callVolume(entryOfNewItem(k), [&](const auto& h) {
      k->session().volume().createSymbolicLink(fileName, directory, request, contents, h);
    });
  });
}

void opLink(fuse_req_t req, fuse_ino_t inode, fuse_ino_t newParent, const char* newName) noexcept {
  serve(req, [&](KernelReplyPtr k) {
    auto item = itemOrReply(k, inode);
    if (!item) return;
    auto directory = itemOrReply(k, newParent);
    if (!directory) return;
    FSNameReply reply(guarded(k,
                              [k, item](std::optional<FSFileName>, FSError error) {
                                if (error) return k->error(error.code());
                                k->session().post([k, item] { replyEntry(k, item); });
                              }),
                      errorTo(k));
    FSFileName fileName{std::string(newName)};
    callVolume(reply, [&](const auto& h) { k->session().volume().createLink(item, fileName, directory, h); });
  });
}

void removeNode(fuse_req_t req, fuse_ino_t parent, const char* name) noexcept {
  serve(req, [&](KernelReplyPtr k) {
    auto directory = itemOrReply(k, parent);
    if (!directory) return;
    FSFileName fileName{std::string(name)};
    FuseSession& s = k->session();
    lookupPinned(s, directory, fileName,
                 guarded(k, [k, &s, directory, fileName](PinnedItemPtr pinned, FSError error) {
                   if (error) return k->error(error.code());
                   FSVolumeReply reply(
                       guarded(k, [k, pinned](FSError removeError) { k->error(removeError.code()); }),
                       errorTo(k));
                   callVolume(reply, [&](const auto& h) {
                     s.volume().removeItem(pinned->item(), fileName, directory, h);
                   });
                 }));
  });
}

void opUnlink(fuse_req_t req, fuse_ino_t parent, const char* name) noexcept {
  removeNode(req, parent, name);
}

void opRmdir(fuse_req_t req, fuse_ino_t parent, const char* name) noexcept {
  removeNode(req, parent, name);
}

void opRename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newParent,
              const char* newName, unsigned int flags) noexcept {
  serve(req, [&](KernelReplyPtr k) {
    // Exchanging two names has no FSKit counterpart.
    if (flags & ~static_cast<unsigned>(RENAME_NOREPLACE)) return k->error(EINVAL);
    const bool noReplace = flags & RENAME_NOREPLACE;
    auto source = itemOrReply(k, parent);
    if (!source) return;
    auto destination = itemOrReply(k, newParent);
    if (!destination) return;
    FSFileName sourceName{std::string(name)};
    FSFileName destinationName{std::string(newName)};
    FuseSession& s = k->session();

    auto rename = [k, &s, source, destination, sourceName, destinationName](
                      PinnedItemPtr moved, PinnedItemPtr over) {
      FSNameReply reply(guarded(k, [k, moved, over](std::optional<FSFileName>, FSError error) {
                          k->error(error.code());
                        }),
                        errorTo(k));
      callVolume(reply, [&](const auto& h) {
        s.volume().renameItem(moved->item(), source, sourceName, destinationName, destination,
                              over ? over->item() : nullptr, h);
      });
    };
    lookupPinned(
        s, source, sourceName,
        guarded(k, [k, &s, destination, destinationName, noReplace, rename](PinnedItemPtr moved,
                                                                            FSError error) {
          if (error) return k->error(error.code());
          lookupPinned(s, destination, destinationName,
                       guarded(k, [k, moved, noReplace, rename](PinnedItemPtr over, FSError overError) {
                         if (overError && overError.code() != ENOENT) return k->error(overError.code());
                         if (over && noReplace) return k->error(EEXIST);
                         rename(moved, over);
                       }));
        }));
  });
}

// To the kernel ENOSYS on open means "no open needed", after which it sends
// requests without a handle; a volume's ENOSYS is a failure.
int openErrno(int code) { return code == ENOSYS ? EIO : code; }

// Opens the item for the kernel: the volume's open, then the open count.
// `refused` runs when the volume refuses the open (before the error reply).
//
// A file's cached pages are kept across opens only when the volume names
// the same contents as when the kernel cached them; otherwise the open
// drops them (keep_cache off), so an open never shows bytes of an earlier
// version.
void openFor(KernelReplyPtr k, std::shared_ptr<FSItem> item, fuse_file_info fi,
             FSVolumeOpenModes modes, bool directory,
             std::function<bool(const fuse_file_info&)> finish,
             std::function<void()> refused = [] {}) {
  FuseSession& s = k->session();
  const auto deliver = [k, &s, item, modes, finish](fuse_file_info opened) {
    if (finish(opened)) return;
    // The kernel never got the handle, so no release will come.
    const FSVolumeOpenModes kept = s.inodes().removeOpen(item.get(), modes);
    s.post([&s, item, kept] {
      FSVolumeReply ignored([](FSError) {}, [](int) {});
      callVolume(ignored, [&](const auto& h) { s.volume().closeItem(item, kept, h); });
    });
    s.releaseHandle(opened.fh);
  };
  FSVolumeReply reply(
      guarded(k,
              [k, &s, item, fi, modes, directory, deliver, refused](FSError error) mutable {
                if (error) {
                  refused();
                  return k->error(openErrno(error.code()));
                }
                s.inodes().addOpen(item, modes);
                std::unique_ptr<FuseOpenHandle> handle;
                if (directory) {
                  handle = std::make_unique<OpenDirectory>(item, modes);
                } else {
                  handle = std::make_unique<OpenFile>(item, modes);
                }
                fi.fh = s.adoptHandle(std::move(handle));
                fi.keep_cache = 0;
                if (directory) return deliver(fi);
                s.post([k, &s, item, fi, deliver] {
                  const auto withGeneration = [&s, item, fi, deliver](std::uint64_t generation) {
                    fuse_file_info opened = fi;
                    opened.keep_cache = s.inodes().keepCachedPages(item.get(), generation) ? 1 : 0;
                    deliver(opened);
                  };
                  FSAttributesReply attributes(
                      guarded(k,
                              [withGeneration](std::optional<FSItemAttributes> a, FSError failure) {
                                withGeneration(!failure && a ? a->contentGeneration : 0);
                              }),
                      guarded(k, [withGeneration](int) { withGeneration(0); }));
                  callVolume(attributes,
                             [&](const auto& h) { s.volume().getAttributes({}, item, h); });
                });
              }),
      [k, refused](int code) {
        refused();
        k->error(openErrno(code));
      });
  callVolume(reply, [&](const auto& h) { s.volume().openItem(item, modes, h); });
}

void opOpen(fuse_req_t req, fuse_ino_t inode, fuse_file_info* fi) noexcept {
  serve(req, [&](KernelReplyPtr k) {
    auto item = itemOrReply(k, inode);
    if (!item) return;
    openFor(k, item, *fi, openModes(fi->flags), false,
            [k](const fuse_file_info& opened) { return k->open(opened); });
  });
}

void opOpendir(fuse_req_t req, fuse_ino_t inode, fuse_file_info* fi) noexcept {
  serve(req, [&](KernelReplyPtr k) {
    auto item = itemOrReply(k, inode);
    if (!item) return;
    openFor(k, item, *fi, kFSVolumeOpenModeRead, true,
            [k](const fuse_file_info& opened) { return k->open(opened); });
  });
}

void closeFor(fuse_req_t req, OpenFile* open) noexcept {
  serve(req, [&](KernelReplyPtr k) {
    FuseSession& s = k->session();
    const FSVolumeOpenModes kept = s.inodes().removeOpen(open->item.get(), open->modes);
    FSVolumeReply reply(guarded(k, [k](FSError error) { k->error(error.code()); }), errorTo(k));
    callVolume(reply, [&](const auto& h) { s.volume().closeItem(open->item, kept, h); });
  });
}

void opRelease(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) noexcept {
  std::unique_ptr<FuseOpenHandle> open = sessionOf(req)->releaseHandle(fi->fh);
  if (!open) {
    fuse_reply_err(req, EBADF);
    return;
  }
  closeFor(req, open.get());
}

void opReleasedir(fuse_req_t req, fuse_ino_t inode, fuse_file_info* fi) noexcept {
  opRelease(req, inode, fi);
}

void opReaddir(fuse_req_t req, fuse_ino_t, std::size_t size, off_t offset,
               fuse_file_info* fi) noexcept {
  serve(req, [&](KernelReplyPtr k) {
    auto* directory = static_cast<OpenDirectory*>(reinterpret_cast<FuseOpenHandle*>(fi->fh));
    FSDirectoryVerifier verifier = kFSDirectoryVerifierInitial;
    if (offset != 0) {
      // Reading on from a later page: the volume checks its listing is the
      // one the earlier pages came from. Reading from the start is a new
      // listing (rewinddir).
      MutexLock lock(directory->mu);
      verifier = directory->verifier;
    }
    auto packer = std::make_shared<FusePacker>(req, size);
    FSEnumerateReply reply(
        guarded(k,
                [k, directory, packer](FSDirectoryVerifier replied, FSError error) {
                  packer->close();
                  if (error) return k->error(error.code());
                  {
                    MutexLock lock(directory->mu);
                    directory->verifier = replied;
                  }
                  k->buffer(packer->data(), packer->size());
                }),
        errorTo(k));
    callVolume(reply, [&](const auto& h) {
      k->session().volume().enumerateDirectory(directory->item,
                                               static_cast<FSDirectoryCookie>(offset), verifier,
                                               std::nullopt, packer, h);
    });
  });
}

void opRead(fuse_req_t req, fuse_ino_t, std::size_t size, off_t offset,
            fuse_file_info* fi) noexcept {
  serve(req, [&](KernelReplyPtr k) {
    auto* open = reinterpret_cast<OpenFile*>(fi->fh);
    auto buffer = std::make_shared<FSMutableFileDataBuffer>(size);
    FSByteCountReply reply(guarded(k,
                                   [k, buffer](std::int64_t count, FSError error) {
                                     if (error) return k->error(error.code());
                                     const auto n = static_cast<std::size_t>(std::clamp<std::int64_t>(
                                         count, 0, static_cast<std::int64_t>(buffer->length())));
                                     k->buffer(buffer->bytes(), n);
                                   }),
                           errorTo(k));
    callVolume(reply, [&](const auto& h) {
      k->session().volume().read(open->item, offset, static_cast<std::int64_t>(size), buffer, h);
    });
  });
}

void opWrite(fuse_req_t req, fuse_ino_t, const char* data, std::size_t size, off_t offset,
             fuse_file_info* fi) noexcept {
  serve(req, [&](KernelReplyPtr k) {
    auto* open = reinterpret_cast<OpenFile*>(fi->fh);
    // The worker reuses its buffer for the next request once this callback
    // returns: the volume gets its own copy.
    FSData contents(reinterpret_cast<const std::uint8_t*>(data),
                    reinterpret_cast<const std::uint8_t*>(data) + size);
    FSByteCountReply reply(guarded(k,
                                   [k, size](std::int64_t count, FSError error) {
                                     if (error) return k->error(error.code());
                                     k->written(static_cast<std::size_t>(std::clamp<std::int64_t>(
                                         count, 0, static_cast<std::int64_t>(size))));
                                   }),
                           errorTo(k));
    callVolume(reply, [&](const auto& h) {
      k->session().volume().write(std::move(contents), open->item, offset, h);
    });
  });
}

// FSKit has no per-file sync: a volume's synchronize stands for both.
void opFsync(fuse_req_t req, fuse_ino_t, int dataOnly, fuse_file_info*) noexcept {
  serve(req, [&](KernelReplyPtr k) {
    FSVolumeReply reply(guarded(k, [k](FSError error) { k->error(error.code()); }), errorTo(k));
    callVolume(reply, [&](const auto& h) { k->session().volume().synchronize(dataOnly, h); });
  });
}

void opStatfs(fuse_req_t req, fuse_ino_t) noexcept {
  serve(req, [&](KernelReplyPtr k) {
    FSVolume& volume = k->session().volume();
    const FSStatFSResult r = volume.volumeStatistics();
    const std::uint64_t block = r.blockSize == 0 ? 4096 : r.blockSize;
    struct statvfs st {};
    st.f_bsize = block;
    st.f_frsize = block;
    st.f_blocks = r.totalBytes / block;
    st.f_bfree = r.freeBytes / block;
    st.f_bavail = r.availableBytes / block;
    st.f_files = r.totalFiles;
    st.f_ffree = r.freeFiles;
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
    FSSetXattrPolicy policy = FSSetXattrPolicy::alwaysSet;
    if (flags & XATTR_CREATE) policy = FSSetXattrPolicy::mustCreate;
    if (flags & XATTR_REPLACE) policy = FSSetXattrPolicy::mustReplace;
    FSData bytes(reinterpret_cast<const std::uint8_t*>(value),
                 reinterpret_cast<const std::uint8_t*>(value) + size);
    FSVolumeReply reply(guarded(k, [k](FSError error) { k->error(error.code()); }), errorTo(k));
    const FSFileName attributeName = volumeAttributeName(name);
    callVolume(reply, [&](const auto& h) {
      k->session().volume().setXattr(attributeName, std::move(bytes), item, policy, h);
    });
  });
}

void opGetxattr(fuse_req_t req, fuse_ino_t inode, const char* name, std::size_t size) noexcept {
  serve(req, [&](KernelReplyPtr k) {
    if (!isUserAttributeName(name)) return k->error(ENODATA);
    auto item = itemOrReply(k, inode);
    if (!item) return;
    FSXattrValueReply reply(guarded(k,
                                    [k, size](std::optional<FSData> value, FSError error) {
                                      if (error) return k->error(error.code());
                                      if (!value) return k->error(ENODATA);
                                      if (size == 0) return k->xattrSize(value->size());
                                      if (value->size() > size) return k->error(ERANGE);
                                      k->buffer(value->data(), value->size());
                                    }),
                            errorTo(k));
    const FSFileName attributeName = volumeAttributeName(name);
    callVolume(reply, [&](const auto& h) { k->session().volume().getXattr(attributeName, item, h); });
  });
}

void opListxattr(fuse_req_t req, fuse_ino_t inode, std::size_t size) noexcept {
  serve(req, [&](KernelReplyPtr k) {
    auto item = itemOrReply(k, inode);
    if (!item) return;
    FSXattrNamesReply reply(
        guarded(k,
                [k, size](std::optional<std::vector<FSFileName>> names, FSError error) {
                  if (error) return k->error(error.code());
                  std::string list;
                  for (const auto& n : names.value_or(std::vector<FSFileName>{})) {
                    // A name with NUL cannot be listed in the kernel's form.
                    if (n.empty() || n.data().find('\0') != std::string::npos) continue;
                    list.append(kUserNamespace);
                    list.append(n.data());
                    list.push_back('\0');
                  }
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
    if (!isUserAttributeName(name)) return k->error(ENODATA);
    auto item = itemOrReply(k, inode);
    if (!item) return;
    FSVolumeReply reply(guarded(k, [k](FSError error) { k->error(error.code()); }), errorTo(k));
    const FSFileName attributeName = volumeAttributeName(name);
    callVolume(reply, [&](const auto& h) {
      k->session().volume().setXattr(attributeName, std::nullopt, item, FSSetXattrPolicy::remove, h);
    });
  });
}

void opCreate(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode,
              fuse_file_info* fi) noexcept {
  serve(req, [&](KernelReplyPtr k) {
    auto directory = itemOrReply(k, parent);
    if (!directory) return;
    FuseSession& s = k->session();
    const fuse_file_info fileInfo = *fi;
    FSItemAndNameReply reply(
        guarded(k,
                [k, &s, fileInfo](std::shared_ptr<FSItem> item, std::optional<FSFileName>,
                                  FSError error) {
                  if (error) return k->error(error.code());
                  if (!item) return k->error(EIO);
                  s.post([k, &s, item, fileInfo] {
                  replyEntry(k, item, [k, &s, item, fileInfo](const fuse_entry_param& e) {
                    // The entry goes out with the open; until the open is
                    // answered the kernel holds no reference, so a failed
                    // open drops the one just recorded.
                    const auto dropEntry = [&s, inode = e.ino] {
                      s.reclaimLater(s.inodes().forget(inode, 1));
                    };
                    s.post([k, item, fileInfo, e, dropEntry] {
                      openFor(
                          k, item, fileInfo, openModes(fileInfo.flags), false,
                          [k, e, dropEntry](const fuse_file_info& opened) {
                            if (k->create(e, opened)) return true;
                            dropEntry();
                            return false;
                          },
                          dropEntry);
                    });
                    return true;
                  });
                  });
                }),
        errorTo(k));
    FSFileName fileName{std::string(name)};
    const auto request = creationAttributes(mode, FSItemType::file);
    callVolume(reply, [&](const auto& h) {
      s.volume().createItem(fileName, FSItemType::file, directory, request, h);
    });
  });
}

fuse_lowlevel_ops makeOperations() {
  fuse_lowlevel_ops ops{};
  ops.init = opInit;
  ops.destroy = opDestroy;
  ops.lookup = opLookup;
  ops.forget = opForget;
  ops.forget_multi = opForgetMulti;
  ops.getattr = opGetattr;
  ops.setattr = opSetattr;
  ops.readlink = opReadlink;
  ops.mknod = opMknod;
  ops.mkdir = opMkdir;
  ops.symlink = opSymlink;
  ops.link = opLink;
  ops.unlink = opUnlink;
  ops.rmdir = opRmdir;
  ops.rename = opRename;
  ops.open = opOpen;
  ops.release = opRelease;
  ops.opendir = opOpendir;
  ops.readdir = opReaddir;
  ops.releasedir = opReleasedir;
  ops.read = opRead;
  ops.write = opWrite;
  ops.statfs = opStatfs;
  ops.fsync = opFsync;
  ops.fsyncdir = opFsync;
  ops.setxattr = opSetxattr;
  ops.getxattr = opGetxattr;
  ops.listxattr = opListxattr;
  ops.removexattr = opRemovexattr;
  ops.create = opCreate;
  return ops;
}

}  // namespace

const fuse_lowlevel_ops& fuseOperations() {
  static const fuse_lowlevel_ops ops = makeOperations();
  return ops;
}

}  // namespace varnel
