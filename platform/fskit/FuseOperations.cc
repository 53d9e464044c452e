#include "platform/fskit/FuseOperations.h"

#include <fuse_lowlevel.h>

#include "platform/fskit/FuseCallbacks.h"
#include "platform/fskit/FuseSession.h"

namespace varnel {

namespace fuse_ops {
namespace {

void opInit(void* userdata, fuse_conn_info* conn) noexcept {
  // O_TRUNC reaches the volume as a size change, which it knows how to do.
  conn->want &= ~static_cast<unsigned>(FUSE_CAP_ATOMIC_O_TRUNC);
  conn->want &= ~static_cast<unsigned>(FUSE_CAP_EXPORT_SUPPORT);
  // Every listing carries its entries' attributes, which the volume reads
  // with the folder anyway: left to choose, the kernel asks for them only
  // on a listing's first page and then looks up each later entry alone.
  if (conn->capable & FUSE_CAP_READDIRPLUS) conn->want |= FUSE_CAP_READDIRPLUS;
  conn->want &= ~static_cast<unsigned>(FUSE_CAP_READDIRPLUS_AUTO);
  // A read may wait on the network for as long as the service takes. With
  // asynchronous reads the kernel sends its read-ahead as background
  // requests, which it never interrupts, while the reader sleeps on the page
  // lock where only SIGKILL reaches it. Synchronous reads are sent from the
  // reader itself: a signal interrupts them, so the reader gets EINTR.
  conn->want &= ~static_cast<unsigned>(FUSE_CAP_ASYNC_READ);
  // A read the volume answers with ranges of its own files goes to the
  // kernel by splice, the file's pages never copied through this process.
  if (conn->capable & FUSE_CAP_SPLICE_WRITE) conn->want |= FUSE_CAP_SPLICE_WRITE;
  auto* session = static_cast<FuseSession*>(userdata);
  session->noteSpliceWrite(conn->want & FUSE_CAP_SPLICE_WRITE);
  if (session->maxRead() != 0) conn->max_read = session->maxRead();
}

void opDestroy(void* userdata) noexcept { static_cast<FuseSession*>(userdata)->destroyVolume(); }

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
  ops.readdirplus = opReaddirplus;
  ops.releasedir = opReleasedir;
  ops.read = opRead;
  ops.write = opWrite;
  ops.statfs = opStatfs;
  ops.fsync = opFsync;
  ops.flush = opFlush;
  ops.fsyncdir = opFsync;
  ops.setxattr = opSetxattr;
  ops.getxattr = opGetxattr;
  ops.listxattr = opListxattr;
  ops.removexattr = opRemovexattr;
  ops.create = opCreate;
  return ops;
}

}  // namespace
}  // namespace fuse_ops

const fuse_lowlevel_ops& fuseOperations() {
  static const fuse_lowlevel_ops ops = fuse_ops::makeOperations();
  return ops;
}

}  // namespace varnel
