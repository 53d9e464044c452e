#include <fuse_lowlevel.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Shared/Base/Mutex.h"
#include "platform/fskit/DirectoryListing.h"
#include "platform/fskit/FuseAttributes.h"
#include "platform/fskit/FuseCallbacks.h"
#include "platform/fskit/KernelReply.h"

// Callbacks on open files and directories: open, create, release, reading,
// writing, listing and syncing.
namespace varnel::fuse_ops {

namespace {

using OpenFile = FuseOpenHandle;

struct OpenDirectory : FuseOpenHandle {
  using FuseOpenHandle::FuseOpenHandle;
  Mutex mu;
  std::shared_ptr<const DirectoryListing> listing GUARDED_BY(mu);
  // Whether a page was served: a read from the start after that is a
  // rewind, which reads the folder anew.
  bool served GUARDED_BY(mu) = false;
};

// The kernel names an open file or folder by the number adoptHandle gave
// it, the handle's address; the session keeps the handle until its release.
template <typename Handle>
Handle* openHandle(const fuse_file_info* fi) {
  // NOLINTNEXTLINE(performance-no-int-to-ptr): FUSE carries the handle as an integer.
  return static_cast<Handle*>(reinterpret_cast<FuseOpenHandle*>(fi->fh));
}

using ListingDone = std::function<void(std::shared_ptr<DirectoryListing>, FSError)>;

// Reads the whole listing of `directory` (kernel inode `inode`), with
// attributes and items. `done` runs once, with the listing or the error.
void readListing(const KernelReplyPtr& k, std::shared_ptr<FSItem> directory, std::uint64_t inode,
                 const ListingDone& done) {
  FuseSession& s = k->session();
  const auto enumerate = [k, &s, directory, inode, done](std::uint64_t parentInode) {
    auto listing = std::make_shared<DirectoryListing>(s, inode, parentInode);
    FSEnumerateReply reply(guarded(k,
                                   [listing, done](FSDirectoryVerifier, const FSError& error) {
                                     listing->close();
                                     if (error) return done(nullptr, error);
                                     done(listing, FSError());
                                   }),
                           [listing, done](int code) {
                             listing->close();
                             done(nullptr, FSError(code));
                           });
    callVolume(reply, [&](const auto& h) {
      s.volume().enumerateDirectory(directory, kFSDirectoryCookieInitial,
                                    kFSDirectoryVerifierInitial, FSItemGetAttributesRequest{},
                                    listing, h);
    });
  };
  if (inode == FUSE_ROOT_ID) return enumerate(FUSE_ROOT_ID);
  // ".." shows the folder's parent.
  FSAttributesReply parent(
      guarded(k,
              [k, &s, enumerate, done](std::optional<FSItemAttributes> attributes,
                                       const FSError& error) {
                if (error) return done(nullptr, error);
                if (!attributes) return done(nullptr, FSError(EIO));
                const std::uint64_t parentInode = kernelInodeFor(attributes->parentID);
                s.post([enumerate, parentInode] { enumerate(parentInode); });
              }),
      [done](int code) { done(nullptr, FSError(code)); });
  callVolume(parent, [&](const auto& h) { s.volume().getAttributes({}, directory, h); });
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
// version. `contentGeneration`, when the caller already holds the item's
// attributes, spares asking the volume for them.
void openFor(
    const KernelReplyPtr& k, std::shared_ptr<FSItem> item, fuse_file_info fi,
    FSVolumeOpenModes modes, bool directory,
    const std::function<bool(const fuse_file_info&)>& finish,
    const std::function<void()>& refused = [] {},
    std::optional<std::uint64_t> contentGeneration = std::nullopt) {
  FuseSession& s = k->session();
  // The kernel never got the handle, so no release will come.
  const auto undo = [&s, item, modes](const fuse_file_info& opened) {
    const FSVolumeOpenModes kept = s.inodes().removeOpen(item.get(), modes);
    s.post([&s, item, kept] {
      FSVolumeReply ignored([](const FSError&) {}, [](int) {});
      callVolume(ignored, [&](const auto& h) { s.volume().closeItem(item, kept, h); });
    });
    s.releaseHandle(opened.fh);
  };
  const auto deliver = [finish, undo](fuse_file_info opened) {
    if (!finish(opened)) undo(opened);
  };
  FSVolumeReply reply(
      guarded(
          k,
          [k, &s, item, fi, modes, directory, deliver, undo, refused,
           contentGeneration](const FSError& error) mutable {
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
            auto* openDirectory = directory ? static_cast<OpenDirectory*>(handle.get()) : nullptr;
            fi.fh = s.adoptHandle(std::move(handle));
            fi.keep_cache = 0;
            if (directory) {
              const std::uint64_t inode = s.inodes().inode(item.get());
              return s.post([k, item, inode, fi, openDirectory, deliver, undo] {
                readListing(k, item, inode,
                            [k, fi, openDirectory, deliver, undo](
                                std::shared_ptr<DirectoryListing> listing, const FSError& failure) {
                              if (failure) {
                                k->error(failure.code());
                                return undo(fi);
                              }
                              {
                                MutexLock lock(openDirectory->mu);
                                openDirectory->listing = std::move(listing);
                              }
                              deliver(fi);
                            });
              });
            }
            const auto withGeneration = [&s, item, fi, deliver](std::uint64_t generation) {
              fuse_file_info opened = fi;
              opened.keep_cache = s.inodes().keepCachedPages(item.get(), generation) ? 1 : 0;
              deliver(opened);
            };
            // A file just created comes with its contents' generation.
            if (contentGeneration) {
              return s.post([withGeneration, generation = *contentGeneration] {
                withGeneration(generation);
              });
            }
            s.post([k, &s, item, withGeneration] {
              FSAttributesReply attributes(
                  guarded(
                      k,
                      [withGeneration](std::optional<FSItemAttributes> a, const FSError& failure) {
                        withGeneration(!failure && a ? a->contentGeneration : 0);
                      }),
                  guarded(k, [withGeneration](int) { withGeneration(0); }));
              callVolume(attributes, [&](const auto& h) { s.volume().getAttributes({}, item, h); });
            });
          }),
      [k, refused](int code) {
        refused();
        k->error(openErrno(code));
      });
  callVolume(reply, [&](const auto& h) { s.volume().openItem(item, modes, h); });
}

void closeFor(fuse_req_t req, OpenFile* open) noexcept {
  serve(req, [&](const KernelReplyPtr& k) {
    FuseSession& s = k->session();
    const FSVolumeOpenModes kept = s.inodes().removeOpen(open->item.get(), open->modes);
    FSVolumeReply reply(guarded(k, [k](const FSError& error) { k->error(error.code()); }),
                        errorTo(k));
    callVolume(reply, [&](const auto& h) { s.volume().closeItem(open->item, kept, h); });
  });
}

}  // namespace

void opOpen(fuse_req_t req, fuse_ino_t inode, fuse_file_info* fi) noexcept {
  serve(req, [&](const KernelReplyPtr& k) {
    auto item = itemOrReply(k, inode);
    if (!item) return;
    openFor(k, item, *fi, openModes(fi->flags), false,
            [k](const fuse_file_info& opened) { return k->open(opened); });
  });
}

void opOpendir(fuse_req_t req, fuse_ino_t inode, fuse_file_info* fi) noexcept {
  serve(req, [&](const KernelReplyPtr& k) {
    auto item = itemOrReply(k, inode);
    if (!item) return;
    openFor(k, item, *fi, kFSVolumeOpenModeRead, true,
            [k](const fuse_file_info& opened) { return k->open(opened); });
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

// A folder is only ever opened for reading, and the volume's close finishes
// a file's writes: a folder's release has nothing to ask the volume (asking
// would cost a replica transaction per folder a walk visits).
void opReleasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) noexcept {
  std::unique_ptr<FuseOpenHandle> open = sessionOf(req)->releaseHandle(fi->fh);
  if (!open) {
    fuse_reply_err(req, EBADF);
    return;
  }
  serve(req, [&](const KernelReplyPtr& k) {
    k->session().inodes().removeOpen(open->item.get(), open->modes);
    k->error(0);
  });
}

namespace {

// Serves one page of an open directory's listing; a plus page hands each
// entry's item to the kernel with a lookup, taken back when the page does
// not reach it.
void servePage(const KernelReplyPtr& k, const std::shared_ptr<const DirectoryListing>& listing,
               std::size_t size, off_t offset, bool plus) {
  if (offset < 0 || static_cast<std::size_t>(offset) > listing->size()) return k->error(EINVAL);
  FuseSession& s = k->session();
  if (!plus) {
    const std::vector<char> page = listing->plainPage(k->req(), size, offset);
    k->buffer(page.data(), page.size());
    return;
  }
  std::vector<std::uint64_t> lookedUp;
  const std::vector<char> page = listing->plusPage(k->req(), size, offset, lookedUp);
  if (k->buffer(page.data(), page.size())) return;
  for (const std::uint64_t inode : lookedUp) s.reclaimLater(s.inodes().forget(inode, 1));
}

void readPage(fuse_req_t req, fuse_ino_t inode, std::size_t size, off_t offset, fuse_file_info* fi,
              bool plus) noexcept {
  serve(req, [&](const KernelReplyPtr& k) {
    auto* directory = openHandle<OpenDirectory>(fi);
    std::shared_ptr<const DirectoryListing> listing;
    bool rewound = false;
    {
      MutexLock lock(directory->mu);
      rewound = offset == 0 && directory->served;
      directory->served = true;
      listing = directory->listing;
    }
    if (listing && !rewound) return servePage(k, listing, size, offset, plus);
    readListing(k, directory->item, inode,
                [k, directory, size, offset, plus](const std::shared_ptr<DirectoryListing>& fresh,
                                                   const FSError& error) {
                  if (error) return k->error(error.code());
                  {
                    MutexLock lock(directory->mu);
                    directory->listing = fresh;
                  }
                  servePage(k, fresh, size, offset, plus);
                });
  });
}

}  // namespace

void opReaddir(fuse_req_t req, fuse_ino_t inode, std::size_t size, off_t offset,
               fuse_file_info* fi) noexcept {
  readPage(req, inode, size, offset, fi, false);
}

void opReaddirplus(fuse_req_t req, fuse_ino_t inode, std::size_t size, off_t offset,
                   fuse_file_info* fi) noexcept {
  readPage(req, inode, size, offset, fi, true);
}

namespace {

// Copies the named file ranges into the buffer's own bytes (up to
// `count`); returns 0 or the errno of a failed read.
int copyFileRanges(FSMutableFileDataBuffer& buffer, std::size_t count) {
  for (const FSMutableFileDataBuffer::FileRange& range : buffer.fileRanges()) {
    if (range.position >= count) break;
    const std::size_t length = std::min(range.length, count - range.position);
    std::size_t done = 0;
    while (done < length) {
      const ssize_t n =
          ::pread(range.fd, buffer.mutableBytes() + range.position + done, length - done,
                  static_cast<off_t>(range.fileOffset + static_cast<std::int64_t>(done)));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno;
      if (n == 0) return EIO;
      done += static_cast<std::size_t>(n);
    }
  }
  buffer.clearFileRanges();
  return 0;
}

// The first `count` bytes of a read's buffer, as the kernel gets them: the
// file ranges the volume named (cut at `count`), and the buffer's own bytes
// around them. The ranges are spliced when libfuse can; otherwise they are
// copied here, once, into the buffer.
void replyRead(KernelReply& k, FSMutableFileDataBuffer& buffer, std::size_t count) {
  const std::vector<FSMutableFileDataBuffer::FileRange>& ranges = buffer.fileRanges();
  std::vector<fuse_buf> pieces;
  pieces.reserve(2 * ranges.size() + 1);
  std::size_t at = 0;
  const auto ownBytesTo = [&](std::size_t to) {
    if (to <= at) return;
    fuse_buf piece{};
    piece.size = to - at;
    // libfuse only reads from a reply's memory.
    piece.mem = const_cast<std::uint8_t*>(buffer.bytes() + at);
    pieces.push_back(piece);
    at = to;
  };
  for (const FSMutableFileDataBuffer::FileRange& range : ranges) {
    if (range.position >= count) break;
    ownBytesTo(range.position);
    fuse_buf piece{};
    piece.size = std::min(range.length, count - range.position);
    piece.flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
    piece.fd = range.fd;
    piece.pos = range.fileOffset;
    pieces.push_back(piece);
    at = range.position + piece.size;
  }
  ownBytesTo(count);
  if (ranges.empty() || !k.session().splicesReply(count, pieces.size())) {
    if (const int failed = copyFileRanges(buffer, count)) return k.error(failed);
    return (void)k.buffer(buffer.bytes(), count);
  }
  k.data(pieces.data(), pieces.size());
}

}  // namespace

void opRead(fuse_req_t req, fuse_ino_t, std::size_t size, off_t offset,
            fuse_file_info* fi) noexcept {
  serve(req, [&](KernelReplyPtr k) {
    auto* open = openHandle<OpenFile>(fi);
    auto buffer = std::make_shared<FSMutableFileDataBuffer>(size);
    // A read may wait on the network for as long as the service takes: its
    // reader's signal, or the end of the session, gives up the wait.
    k->cancellable();
    FSByteCountReply reply(
        guarded(k,
                [k, buffer](std::int64_t count, const FSError& error) {
                  if (error) return k->error(error.code());
                  const auto n = static_cast<std::size_t>(std::clamp<std::int64_t>(
                      count, 0, static_cast<std::int64_t>(buffer->length())));
                  replyRead(*k, *buffer, n);
                }),
        errorTo(k), k->stopToken());
    callVolume(reply, [&](const auto& h) {
      k->session().volume().read(open->item, offset, static_cast<std::int64_t>(size), buffer, h);
    });
  });
}

void opWrite(fuse_req_t req, fuse_ino_t, const char* data, std::size_t size, off_t offset,
             fuse_file_info* fi) noexcept {
  serve(req, [&](KernelReplyPtr k) {
    k->marksChange();
    auto* open = openHandle<OpenFile>(fi);
    // The worker reuses its buffer for the next request once this callback
    // returns: the volume gets its own copy.
    FSData contents(reinterpret_cast<const std::uint8_t*>(data),
                    reinterpret_cast<const std::uint8_t*>(data) + size);
    FSByteCountReply reply(guarded(k,
                                   [k, size](std::int64_t count, const FSError& error) {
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
    FSVolumeReply reply(guarded(k, [k](const FSError& error) { k->error(error.code()); }),
                        errorTo(k));
    callVolume(reply, [&](const auto& h) { k->session().volume().synchronize(dataOnly, h); });
  });
}

// Every close(2) asks, and the answer is what close returns. Left
// unanswered (ENOSYS) the kernel would stop asking for good and report
// every later close as a success, even once this daemon is gone; so each
// one goes to the volume's synchronize, as an fsync does.
void opFlush(fuse_req_t req, fuse_ino_t inode, fuse_file_info* fi) noexcept {
  opFsync(req, inode, 0, fi);
}

void opCreate(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode,
              fuse_file_info* fi) noexcept {
  serve(req, [&](const KernelReplyPtr& k) {
    k->marksChange();
    auto directory = itemOrReply(k, parent);
    if (!directory) return;
    FuseSession& s = k->session();
    const fuse_file_info fileInfo = *fi;
    std::string created(name);
    // The entry goes out with the open; until the open is answered the
    // kernel holds no reference, so a failed open drops the one just
    // recorded. `generation` names the contents when the create told them.
    const auto openCreated = [k, &s, fileInfo, parent, created](
                                 const std::shared_ptr<FSItem>& item, const fuse_entry_param& e,
                                 std::optional<std::uint64_t> generation) {
      const auto dropEntry = [&s, inode = e.ino] { s.reclaimLater(s.inodes().forget(inode, 1)); };
      s.post([k, &s, item, generation, fileInfo, e, dropEntry, parent, created] {
        openFor(
            k, item, fileInfo, openModes(fileInfo.flags), false,
            [k, &s, e, dropEntry, parent, created](const fuse_file_info& opened) {
              // Known before the reply: the caller's unlink may arrive on
              // another thread the moment the kernel has it.
              s.createdNames().remember(parent, created, e.ino);
              if (k->create(e, opened)) return true;
              s.createdNames().forget(parent, created);
              dropEntry();
              return false;
            },
            dropEntry, generation);
      });
      return true;
    };
    // A volume that answers the new file's attributes with it spares asking
    // for them; the reply needs them twice (the entry, and whether the open
    // keeps cached pages).
    FSCreatedFileReply reply(
        guarded(
            k,
            [k, &s, openCreated](const std::shared_ptr<FSItem>& item,
                                 std::optional<FSItemAttributes> attributes, const FSError& error) {
              if (error) return k->error(error.code());
              if (!item) return k->error(EIO);
              s.post(guarded(k, [k, item, attributes, openCreated] {
                if (!attributes) {
                  return replyEntry(k, item, [item, openCreated](const fuse_entry_param& e) {
                    return openCreated(item, e, std::nullopt);
                  });
                }
                replyEntry(
                    k, item, *attributes,
                    [item, openCreated, generation = attributes->contentGeneration](
                        const fuse_entry_param& e) { return openCreated(item, e, generation); });
              }));
            }),
        errorTo(k));
    FSFileName fileName{std::string(name)};
    const auto request = creationAttributes(mode, FSItemType::file);
    callVolume(reply,
               [&](const auto& h) { s.volume().createFile(fileName, directory, request, h); });
  });
}

}  // namespace varnel::fuse_ops
