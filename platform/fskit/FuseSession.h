#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "Shared/Base/Mutex.h"
#include "platform/fskit/CreatedNames.h"
#include "platform/fskit/FSVolume.h"
#include "platform/fskit/InodeTable.h"
#include "platform/fskit/KernelMountEntry.h"

struct fuse_session;

namespace varnel {

// One open file or directory of the kernel: what its handle stands for.
struct FuseOpenHandle {
  FuseOpenHandle(std::shared_ptr<FSItem> openedItem, FSVolumeOpenModes openModes)
      : item(std::move(openedItem)), modes(openModes) {}
  FuseOpenHandle(const FuseOpenHandle&) = delete;
  FuseOpenHandle& operator=(const FuseOpenHandle&) = delete;
  virtual ~FuseOpenHandle() = default;

  const std::shared_ptr<FSItem> item;
  const FSVolumeOpenModes modes;
};

struct FuseSessionOptions {
  // Shown as the mount's source in the mount table; commas are replaced.
  std::string fsName = "varnel";
  // The file-system short name ("fuse.<subtype>" in the mount table).
  std::string subtype;
  // How long the kernel may trust a name or attributes it was given. The
  // volume's contents change behind the kernel's back (remote changes), so
  // these stay short; names that were not found are never cached.
  double entryTimeout = 1.0;
  double attrTimeout = 1.0;
  unsigned maxThreads = 16;
  // Let the kernel check permissions against the modes the volume reports.
  bool defaultPermissions = true;
  bool debug = false;
  // The kernel's read-ahead window for the mount, in KiB (0 leaves the
  // kernel's). A new FUSE mount starts at 128 KiB, so sequential reads reach
  // the volume in 128 KiB requests, one round trip each; a wider window lets
  // the kernel ask for whole blocks, several at a time. Setting it needs the
  // right to write the mount's entry under /sys/class/bdi (root); without
  // it the kernel's window stays.
  unsigned readAheadKiB = 4096;
  // How long the end of a session waits for replies a volume still owes.
  std::chrono::milliseconds pendingReplyTimeout{30000};
};

// Serves one FSVolume to the kernel through the libfuse low-level API, with
// a multi-threaded session loop.
//
// - Inodes are the volume's item identifiers (the volume's root 2 is
//   FUSE_ROOT_ID); lookup counts follow FUSE lookup and forget, and an item
//   the kernel lets go of is reclaimed (also every live item at unmount).
// - Every kernel request gets exactly one reply, on the worker that took it
//   or later on whatever thread the volume replies from; what a request owns
//   (names, written bytes) is copied before the volume sees it.
// - An open directory's listing is read whole, with attributes, when it is
//   opened (and again when it is rewound); its pages, plain or with
//   attributes (readdirplus), are served from that snapshot, so a listing
//   in progress never fails because the folder changed.
// - Reads are synchronous (the kernel sends them from the reader, so a
//   signal interrupts them) and cancellable: a kernel interrupt of a read or
//   the end of the session requests the stop of its reply handler, and the
//   reader gets EINTR (ENOTCONN once the session ends). A second reader of
//   a page being read waits on the kernel's page lock, which no signal but
//   SIGKILL ends, until the first reader's request is answered.
// - Extended attributes: "user.<name>" is the volume's <name>; names in
//   other namespaces are refused here as an unknown attribute would be
//   (ENODATA on get and remove, EOPNOTSUPP on set) and never listed.
//
// Lifecycle: mount() makes the kernel mount; run() serves until the mount is
// unmounted (fusermount3 -u) or exit() or exitUnmounted() is asked for, then
// waits for owed replies, unmounts if still mounted and destroys the
// session, whose destroy step reclaims the live items and runs the volume's
// unmount. The volume's
// activate and mount must have replied before mount(); deactivation is the
// caller's. Not copyable; mount() and run() are called once each, in that
// order, and the object outlives run().
class FuseSession {
 public:
  FuseSession(std::shared_ptr<FSVolume> volume, std::shared_ptr<FSItem> rootItem,
              FuseSessionOptions options);
  FuseSession(const FuseSession&) = delete;
  FuseSession& operator=(const FuseSession&) = delete;
  ~FuseSession();

  // Throws PosixError with a message for the user when the session cannot be
  // made or the mount point cannot be mounted.
  void mount(const std::string& mountPoint);
  // Takes back a mount that was never served (before run()): the kernel
  // mount goes, lazily. Nothing when nothing is mounted.
  void unmount();
  // Makes SIGTERM, SIGINT and SIGHUP end run() (daemon use only: the
  // handlers are process-wide).
  void installSignalHandlers();
  // Serves until the end; returns 0, or the loop's error.
  int run();
  // Asks the loop to end; a blocked loop notices at the next request or
  // signal. Thread-safe.
  void exit();
  // The same for a session whose kernel mount is already gone from this
  // process's mount namespace: its end unmounts nothing, since whatever is
  // mounted at the folder by then is another's. Copies of the mount in
  // other namespaces answer ENOTCONN once the session's end closes the
  // device. Thread-safe.
  void exitUnmounted();

  const std::string& mountPoint() const { return mountPoint_; }
  // The kernel mount that mount() made, as this process's mount table
  // listed it right after; nullopt when the table did not show it. Set by
  // mount(), unchanged afterwards.
  const std::optional<KernelMountEntry>& kernelMount() const { return kernelMount_; }
  FSVolume& volume() { return *volume_; }
  InodeTable& inodes() { return inodes_; }
  CreatedNames& createdNames() { return createdNames_; }

  // Local changes (writes, attribute changes, creates, removes, renames)
  // count up as their replies go out, so what was read before one can be
  // told from what was read after it.
  void noteLocalChange() { localChanges_.fetch_add(1); }
  std::uint64_t localChanges() const { return localChanges_.load(); }

  // Request bookkeeping for the callbacks (see KernelReply).
  void requestStarted();
  // Called at every request: the first one after the handshake sets the
  // mount's read-ahead window, which the handshake itself would overwrite.
  void noteServing() {
    if (!serving_.load(std::memory_order_relaxed) && !serving_.exchange(true)) {
      post([this] { applyReadAhead(); });
    }
  }
  // Drops the kernel's cached pages of a file (posted: the kernel waits for
  // reads in flight on those pages, which may be this very request's).
  void invalidateCachedPages(std::uint64_t inode);
  void requestFinished();
  const FuseSessionOptions& options() const { return options_; }
  // Splice write, told by the handshake: whether the session asked for it.
  void noteSpliceWrite(bool asked) { spliceWrite_ = asked; }
  // The largest read the mount asked the kernel for (see mount()); 0 for
  // the kernel's own limit. The handshake must name the same.
  unsigned maxRead() const { return maxRead_; }
  // Whether libfuse can hand a reply of `bytes` in `pieces` pieces to the
  // kernel by splice. It copies one it cannot through memory it allocates
  // per reply (more than copying into the read's own buffer costs), so a
  // reply that would not fit is better copied before it is handed over.
  bool splicesReply(std::size_t bytes, std::size_t pieces) const;
  // Requested when the loop has ended: requests still waiting on the volume
  // are given up, so the end of the session never waits on the network.
  std::stop_token endingToken() const { return ending_.get_token(); }
  // The destroy step: reclaims every live item and runs the volume's
  // unmount, once.
  void destroyVolume() noexcept;
  // Hands an item nothing holds any more to the volume's reclaim.
  void reclaim(std::shared_ptr<FSItem> item) noexcept;
  // The same, posted: for callers that may be inside a volume's reply.
  void reclaimLater(std::shared_ptr<FSItem> item);
  // Runs `work` on one of the session's own threads. A step that follows a
  // volume's reply and calls into the volume again goes through here, never
  // on the replying thread: the volume may reply while it holds its own
  // locks, and FSKit never calls a volume back from inside a reply.
  void post(std::function<void()> work);
  // Runs `body`; what it posts from this thread runs here once it returned
  // (also when it threw), in order. A step that follows a reply given
  // inside a volume call then costs no hand-over to another thread, and
  // still never runs inside the reply. Nested calls leave the posts to the
  // outermost one.
  void runDeferringPosts(const std::function<void()>& body);
  // Keeps an open handle until the kernel releases it; returns the number
  // the kernel will name it by. Handles the kernel never released (a
  // release still in flight at unmount) are closed in the destroy step.
  std::uint64_t adoptHandle(std::unique_ptr<FuseOpenHandle> handle);
  // Gives back a handle at its release (nullptr when unknown).
  std::unique_ptr<FuseOpenHandle> releaseHandle(std::uint64_t number);

 private:
  bool waitForPendingReplies();
  void applyReadAhead();
  // The kernel's setting file of this mount's read-ahead window, or "".
  std::string readAheadFile() const;
  void workLoop(std::stop_token stop);
  // Detaches the kernel mount, the way it was made.
  void unmountKernel();
  // Runs what was posted so far, then ends the session's threads.
  void stopWorkers();

  const std::shared_ptr<FSVolume> volume_;
  const FuseSessionOptions options_;
  InodeTable inodes_;
  CreatedNames createdNames_;
  fuse_session* session_ = nullptr;
  std::string mountPoint_;
  // The mount point with links resolved, as the mount table shows it.
  std::string resolvedMountPoint_;
  std::optional<KernelMountEntry> kernelMount_;
  // Set by exitUnmounted().
  std::atomic<bool> mountGone_{false};
  bool signalHandlersInstalled_ = false;
  std::atomic<bool> destroyed_{false};
  std::stop_source ending_;
  std::atomic<bool> serving_{false};
  std::atomic<bool> spliceWrite_{false};
  // The largest pipe libfuse may grow for a reply (see mount()).
  std::size_t pipeLimit_ = 0;
  unsigned maxRead_ = 0;
  std::atomic<std::uint64_t> localChanges_{0};
  bool leakSession_ = false;
  // Mounted through FusermountTool rather than by libfuse.
  bool toolMounted_ = false;

  Mutex workMu_;
  CondVar workCv_;
  std::deque<std::function<void()>> work_ GUARDED_BY(workMu_);
  std::vector<std::jthread> workers_;

  Mutex handlesMu_;
  std::unordered_map<std::uint64_t, std::unique_ptr<FuseOpenHandle>> handles_
      GUARDED_BY(handlesMu_);

  Mutex pendingMu_;
  CondVar pendingCv_;
  std::uint64_t pending_ GUARDED_BY(pendingMu_) = 0;
};

}  // namespace varnel
