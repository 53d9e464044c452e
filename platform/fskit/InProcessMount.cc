/*
 * Mounts a volume and serves it inside this process. The constructor activates and mounts the
 * volume, waiting for each reply with FSReplyWaiter, builds a FuseSession on the returned root,
 * makes the kernel mount and runs the session on its own thread. unmount() takes these down in
 * reverse order, and a failed construction step undoes the earlier ones before the exception
 * leaves.
 */
#include "platform/fskit/InProcessMount.h"

#include <sys/mount.h>

#include <cerrno>
#include <tuple>

#include "Shared/Base/Error.h"
#include "Shared/Base/Logger.h"
#include "platform/fskit/FSReplyWaiter.h"
#include "platform/fskit/FusermountTool.h"

namespace varnel {

namespace {

std::shared_ptr<FSItem> activateAndMount(FSVolume& volume) {
  FSReplyWaiter<std::shared_ptr<FSItem>, FSError> activated;
  volume.activate({}, activated.handler());
  auto activation = activated.wait();
  // When wait() yields no reply, the waiter's errorCode() supplies the failure.
  if (!activation) throw PosixError(activated.errorCode(), "volume activation failed");
  auto [root, activateError] = std::move(*activation);
  if (activateError) throw PosixError(activateError.code(), "volume activation failed");
  if (!root) throw PosixError(EIO, "volume activation replied no root item");

  FSReplyWaiter<FSError> mounted;
  volume.mount({}, mounted.handler());
  auto mounting = mounted.wait();
  const int mountError = mounting ? std::get<0>(*mounting).code() : mounted.errorCode();
  // A failed mount deactivates the already activated volume before throwing, so the caller is left
  // with nothing set up.
  if (mountError != 0) {
    FSReplyWaiter<FSError> deactivated;
    volume.deactivate({}, deactivated.handler());
    deactivated.wait();
    throw PosixError(mountError, "volume mount failed");
  }
  return root;
}

}  // namespace

int unmountFuse(const std::string& mountPoint, bool lazy) {
  // EPERM means the process may not unmount by itself, so fusermount3 -u is tried; any other errno
  // is returned as is.
  if (umount2(mountPoint.c_str(), lazy ? MNT_DETACH : 0) == 0) return 0;
  if (errno == EPERM) return FusermountTool::detach(mountPoint, lazy);
  return errno;
}

InProcessMount::InProcessMount(std::shared_ptr<FSVolume> volume, std::string mountPoint,
                               FuseSessionOptions options)
    : volume_(std::move(volume)), mountPoint_(std::move(mountPoint)) {
  auto root = activateAndMount(*volume_);
  session_ = std::make_unique<FuseSession>(volume_, root, std::move(options));
  try {
    session_->mount(mountPoint_);
  } catch (...) {
    // The volume was mounted: undo that as an unmount would.
    session_.reset();
    FSReplyWaiter<> unmounted;
    volume_->unmount(unmounted.handler());
    unmounted.wait();
    FSReplyWaiter<FSError> deactivated;
    volume_->deactivate({}, deactivated.handler());
    deactivated.wait();
    throw;
  }
  thread_ = std::thread([session = session_.get()] { session->run(); });
}

InProcessMount::~InProcessMount() {
  try {
    unmount();
  } catch (...) {
    // A destructor cannot pass it on; the caller that needs to know unmounts
    // by itself first.
    logWithoutThrowing([] { Logger("filesystem").dropped(LogLevel::error, "unmount_failed"); });
  }
}

void InProcessMount::unmount() {
  // Only a running serve thread means a mount to take down, so a second call does nothing.
  if (!thread_.joinable()) return;
  // A plain unmount is tried first; if it fails, a lazy detach follows so that run() ends and the
  // join below returns.
  if (unmountFuse(mountPoint_, false) != 0) unmountFuse(mountPoint_, true);
  thread_.join();
  session_.reset();
  // Deactivation waits until the session is gone, since its destroy step runs the volume's
  // unmount.
  FSReplyWaiter<FSError> deactivated;
  volume_->deactivate({}, deactivated.handler());
  deactivated.wait();
}

}  // namespace varnel
