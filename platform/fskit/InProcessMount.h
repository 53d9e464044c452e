#pragma once

#include <memory>
#include <string>
#include <thread>

#include "platform/fskit/FSVolume.h"
#include "platform/fskit/FuseSession.h"

namespace varnel {

// A volume mounted and served inside the calling process, on a background
// thread: what tests (and tools that need no daemon) use instead of the
// mount helper.
//
// The constructor activates the volume, runs its mount (waiting for the
// reply, however long it takes), makes the kernel mount and starts serving;
// it throws PosixError when any step fails, leaving nothing mounted.
// unmount() unmounts the kernel mount (lazily when it is busy), waits for the
// session to end (the volume's unmount runs in its destroy step) and then
// deactivates the volume. The destructor unmounts when that has not happened.
// Not thread-safe: one owner calls unmount().
class InProcessMount {
 public:
  InProcessMount(std::shared_ptr<FSVolume> volume, std::string mountPoint,
                 FuseSessionOptions options = {});
  InProcessMount(const InProcessMount&) = delete;
  InProcessMount& operator=(const InProcessMount&) = delete;
  ~InProcessMount();

  void unmount();
  bool mounted() const { return thread_.joinable(); }
  const std::string& mountPoint() const { return mountPoint_; }

 private:
  std::shared_ptr<FSVolume> volume_;
  std::string mountPoint_;
  std::unique_ptr<FuseSession> session_;
  std::thread thread_;
};

// Unmounts a FUSE mount point: umount2 when the process may, else
// "fusermount3 -u". `lazy` detaches a busy mount. Returns 0 or an errno.
int unmountFuse(const std::string& mountPoint, bool lazy);

}  // namespace varnel
