#include "platform/fskit/FuseCallbacks.h"

#include <fuse_lowlevel.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "Shared/Support/Mutex.h"
#include "platform/fskit/FuseAttributes.h"
#include "platform/fskit/FusePacker.h"
#include "platform/fskit/KernelReply.h"

// Callbacks on open files and directories: open, create, release, reading,
// writing, listing and syncing.
namespace varnel::fuse_ops {

namespace {

using OpenFile = FuseOpenHandle;

struct OpenDirectory : FuseOpenHandle {
  using FuseOpenHandle::FuseOpenHandle;
  Mutex mu;
  FSDirectoryVerifier verifier GUARDED_BY(mu) = kFSDirectoryVerifierInitial;
};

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

void closeFor(fuse_req_t req, OpenFile* open) noexcept {
  serve(req, [&](KernelReplyPtr k) {
    FuseSession& s = k->session();
    const FSVolumeOpenModes kept = s.inodes().removeOpen(open->item.get(), open->modes);
    FSVolumeReply reply(guarded(k, [k](FSError error) { k->error(error.code()); }), errorTo(k));
    callVolume(reply, [&](const auto& h) { s.volume().closeItem(open->item, kept, h); });
  });
}

}  // namespace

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

}  // namespace varnel::fuse_ops
