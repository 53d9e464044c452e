#include "platform/fskit/FuseSession.h"

#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <limits>

#include "Shared/Base/Error.h"
#include "Shared/Base/FileUtil.h"
#include "Shared/Base/Logger.h"
#include "platform/fskit/FSReplyWaiter.h"
#include "platform/fskit/FuseOperations.h"
#include "platform/fskit/FusermountTool.h"

namespace varnel {

namespace {

Logger& sessionLog() {
  static Logger log("filesystem");
  return log;
}

std::string optionValue(std::string text) {
  // Commas and backslashes separate and escape FUSE's -o options.
  std::replace(text.begin(), text.end(), ',', '_');
  std::replace(text.begin(), text.end(), '\\', '_');
  return text;
}

// What libfuse needs of a pipe, besides the reply's bytes, to splice a
// reply of `pieces` pieces: a page per piece and two more, and the reply's
// header (16 bytes in the kernel's protocol).
std::size_t pipeRoom(std::size_t pieces) {
  constexpr std::size_t kReplyHeaderBytes = 16;
  return static_cast<std::size_t>(::getpagesize()) * (pieces + 2) + kReplyHeaderBytes;
}

// The largest pipe this process may ask for: unlimited with
// CAP_SYS_RESOURCE (tried: a pipe past the system's limit), otherwise the
// system's limit, /proc/sys/fs/pipe-max-size (1 MiB unless changed).
std::size_t largestPipe() {
  constexpr std::size_t kUnlimited = std::numeric_limits<std::size_t>::max();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return 0;
  std::size_t limit = 0;
  std::ifstream configured("/proc/sys/fs/pipe-max-size");
  if (!(configured >> limit)) limit = 0;
  if (limit > 0 && ::fcntl(fds[0], F_SETPIPE_SZ, static_cast<int>(limit) * 2) >= 0)
    limit = kUnlimited;
  ::close(fds[0]);
  ::close(fds[1]);
  return limit;
}

}  // namespace

FuseSession::FuseSession(std::shared_ptr<FSVolume> volume, std::shared_ptr<FSItem> rootItem,
                         FuseSessionOptions options)
    : volume_(std::move(volume)),
      options_(std::move(options)),
      inodes_(std::move(rootItem)),
      createdNames_(std::chrono::duration_cast<CreatedNames::Clock::duration>(
          std::chrono::duration<double>(options_.entryTimeout))) {
  constexpr int kWorkers = 4;
  for (int i = 0; i < kWorkers; ++i) {
    workers_.emplace_back([this](std::stop_token stop) { workLoop(stop); });
  }
}

FuseSession::~FuseSession() {
  volume_->setContentsChangedHandler({});
  stopWorkers();
  if (session_ != nullptr && !leakSession_) {
    if (!mountPoint_.empty()) unmountKernel();
    fuse_session_destroy(session_);
  }
}

void FuseSession::mount(const std::string& mountPoint) {
  std::string mountOptions = "fsname=" + optionValue(options_.fsName);
  if (!options_.subtype.empty()) mountOptions += ",subtype=" + optionValue(options_.subtype);
  if (options_.defaultPermissions) mountOptions += ",default_permissions";
  // The kernel's reads go no larger than a reply (of two block files'
  // ranges) that libfuse can still splice through the pipe it may grow:
  // without CAP_SYS_RESOURCE that is a little under 1 MiB, and a read of a
  // whole 1 MiB would be copied instead.
  pipeLimit_ = largestPipe();
  const auto page = static_cast<std::size_t>(::getpagesize());
  constexpr std::size_t kLargestRead = 1 << 20;
  constexpr std::size_t kSmallestCappedRead = 128 << 10;
  if (pipeLimit_ < kLargestRead + pipeRoom(2) && pipeLimit_ >= kSmallestCappedRead + pipeRoom(2)) {
    maxRead_ = static_cast<unsigned>((pipeLimit_ - pipeRoom(2)) / page * page);
    mountOptions += ",max_read=" + std::to_string(maxRead_);
  }

  std::vector<std::string> argvStrings = {"varnel", "-o", mountOptions};
  if (options_.debug) argvStrings.emplace_back("-d");
  std::vector<char*> argv;
  argv.reserve(argvStrings.size());
  for (auto& s : argvStrings) argv.push_back(s.data());
  fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());

  // Resolved before the mount: afterwards resolving it would ask this very
  // mount, whose loop does not run yet.
  if (char* resolved = ::realpath(mountPoint.c_str(), nullptr)) {
    resolvedMountPoint_ = resolved;
    std::free(resolved);
  } else {
    resolvedMountPoint_ = mountPoint;
  }
  session_ = fuse_session_new(&args, &fuseOperations(), sizeof(fuse_lowlevel_ops), this);
  fuse_opt_free_args(&args);
  if (session_ == nullptr) throw PosixError(EINVAL, "cannot create the FUSE session");
  // Root mounts through the system call, in libfuse; anyone else through
  // fusermount3, started here (see FusermountTool) with the options libfuse
  // would give it, and the device it opened handed to libfuse.
  std::string mountTarget = mountPoint;
  int device = -1;
  if (::geteuid() != 0) {
    try {
      device = FusermountTool::mount(mountPoint, "rw,nosuid,nodev," + mountOptions);
    } catch (...) {
      fuse_session_destroy(session_);
      session_ = nullptr;
      throw;
    }
    mountTarget = "/dev/fd/" + std::to_string(device);
    toolMounted_ = true;
  }
  if (fuse_session_mount(session_, mountTarget.c_str()) != 0) {
    const int code = errno != 0 ? errno : EIO;
    if (toolMounted_) {
      FusermountTool::unmount(mountPoint, device);
      ::close(device);
      toolMounted_ = false;
    }
    fuse_session_destroy(session_);
    session_ = nullptr;
    throw PosixError(code, "cannot mount at " + mountPoint);
  }
  mountPoint_ = mountPoint;
  // Right after the mount, the topmost FUSE mount at the folder is this one.
  if (const std::optional<std::string> table = readWholeFile("/proc/self/mountinfo")) {
    kernelMount_ = KernelMountEntry::topmostFuseMountAt(*table, resolvedMountPoint_);
  }
  volume_->setContentsChangedHandler([this](const std::shared_ptr<FSItem>& item) {
    if (const std::uint64_t inode = inodes_.changedCachedPages(item.get())) {
      invalidateCachedPages(inode);
    }
  });
}

void FuseSession::unmount() {
  if (session_ == nullptr || mountPoint_.empty()) return;
  unmountKernel();
  mountPoint_.clear();
}

void FuseSession::unmountKernel() {
  // libfuse knows no mount point for a device it was handed: it would
  // unmount nothing.
  if (toolMounted_) {
    FusermountTool::unmount(mountPoint_, fuse_session_fd(session_));
  } else {
    fuse_session_unmount(session_);
  }
}

void FuseSession::installSignalHandlers() {
  if (session_ != nullptr && fuse_set_signal_handlers(session_) == 0) {
    signalHandlersInstalled_ = true;
  }
}

void FuseSession::exit() {
  if (session_ != nullptr) fuse_session_exit(session_);
}

void FuseSession::exitUnmounted() {
  mountGone_.store(true);
  exit();
}

int FuseSession::run() {
  if (session_ == nullptr) return EINVAL;
  fuse_loop_config* config = fuse_loop_cfg_create();
  fuse_loop_cfg_set_max_threads(config, std::max(2u, options_.maxThreads));
  const int loopResult = fuse_session_loop_mt(session_, config);
  fuse_loop_cfg_destroy(config);
  // Nothing is posted for the kernel once the session is on its way out.
  volume_->setContentsChangedHandler({});

  if (signalHandlersInstalled_) {
    fuse_remove_signal_handlers(session_);
    signalHandlersInstalled_ = false;
  }
  // Reads waiting on a slow or stalled service end here (their readers get
  // ENOTCONN), instead of holding the unmount until their transfers end.
  ending_.request_stop();
  // A volume that still owes replies would have them written into a freed
  // session; give it time, and if it never answers, leak the session rather
  // than free memory a late reply would touch.
  if (!waitForPendingReplies()) {
    sessionLog().error("fuse_replies_still_pending", {});
    leakSession_ = true;
  }
  stopWorkers();
  if (!mountPoint_.empty() && !mountGone_.load()) unmountKernel();
  mountPoint_.clear();
  if (!leakSession_) {
    // Runs the destroy step (destroyVolume) when the kernel did not send one.
    fuse_session_destroy(session_);
    session_ = nullptr;
  }
  destroyVolume();
  return loopResult < 0 ? -loopResult : loopResult;
}

void FuseSession::invalidateCachedPages(std::uint64_t inode) {
  if (session_ == nullptr) return;
  post([this, inode] {
    // ENOENT: the kernel no longer has the inode, so nothing is cached.
    const int result = fuse_lowlevel_notify_inval_inode(session_, inode, 0, 0);
    if (result != 0 && result != -ENOENT) {
      sessionLog().notice("page_cache_invalidation_failed", {LogField::num("errno", -result)});
    }
  });
}

std::string FuseSession::readAheadFile() const {
  if (!kernelMount_ || kernelMount_->device().find('/') != std::string::npos) return {};
  return "/sys/class/bdi/" + kernelMount_->device() + "/read_ahead_kb";
}

void FuseSession::applyReadAhead() {
  if (options_.readAheadKiB == 0) return;
  const std::string file = readAheadFile();
  if (file.empty()) {
    sessionLog().notice("read_ahead_unchanged", {LogField::pub("reason", "mount not found")});
    return;
  }
  const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  const std::string value = std::to_string(options_.readAheadKiB);
  if (fd < 0 || ::write(fd, value.data(), value.size()) != static_cast<ssize_t>(value.size())) {
    const int code = errno;
    if (fd >= 0) ::close(fd);
    // Without the right to change it, reads still work, in smaller requests.
    sessionLog().info("read_ahead_unchanged", {LogField::num("errno", code)});
    return;
  }
  ::close(fd);
  sessionLog().debug("read_ahead_set", {LogField::num("kib", options_.readAheadKiB)});
}

bool FuseSession::splicesReply(std::size_t bytes, std::size_t pieces) const {
  // libfuse copies anything under two pages itself.
  const auto page = static_cast<std::size_t>(::getpagesize());
  return spliceWrite_ && bytes >= 2 * page && pipeLimit_ >= pipeRoom(pieces) &&
         bytes <= pipeLimit_ - pipeRoom(pieces);
}

void FuseSession::requestStarted() {
  MutexLock lock(pendingMu_);
  ++pending_;
}

void FuseSession::requestFinished() {
  MutexLock lock(pendingMu_);
  if (pending_ > 0) --pending_;
  if (pending_ == 0) pendingCv_.notifyAll();
}

bool FuseSession::waitForPendingReplies() {
  const auto deadline = std::chrono::steady_clock::now() + options_.pendingReplyTimeout;
  MutexLock lock(pendingMu_);
  while (pending_ > 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    pendingCv_.waitUntil(pendingMu_, deadline);
  }
  return true;
}

namespace {

// The steps a thread keeps for later while it runs a request's body.
struct DeferredPosts {
  const FuseSession* session = nullptr;
  std::deque<std::function<void()>> steps;
};
thread_local DeferredPosts* deferredPosts = nullptr;

}  // namespace

void FuseSession::runDeferringPosts(const std::function<void()>& body) {
  if (deferredPosts) return body();
  DeferredPosts deferred{this, {}};
  deferredPosts = &deferred;
  std::exception_ptr failure;
  try {
    body();
  } catch (...) {
    failure = std::current_exception();
  }
  // Each step may post more; they join the end of the line.
  while (!deferred.steps.empty()) {
    std::function<void()> step = std::move(deferred.steps.front());
    deferred.steps.pop_front();
    try {
      step();
    } catch (...) {
      // Posted steps answer their own requests; nothing is left to tell.
      sessionLog().dropped(LogLevel::error, "posted_step_failed");
    }
  }
  deferredPosts = nullptr;
  if (failure) std::rethrow_exception(failure);
}

void FuseSession::post(std::function<void()> work) {
  if (deferredPosts && deferredPosts->session == this) {
    deferredPosts->steps.push_back(std::move(work));
    return;
  }
  MutexLock lock(workMu_);
  work_.push_back(std::move(work));
  workCv_.notifyOne();
}

void FuseSession::workLoop(std::stop_token stop) {
  for (;;) {
    std::function<void()> work;
    {
      MutexLock lock(workMu_);
      while (work_.empty() && !stop.stop_requested()) workCv_.wait(workMu_, stop);
      if (work_.empty()) return;
      work = std::move(work_.front());
      work_.pop_front();
    }
    try {
      runDeferringPosts(work);
    } catch (...) {
      // Posted steps answer their own requests; nothing is left to tell.
      sessionLog().dropped(LogLevel::error, "posted_work_failed");
    }
  }
}

void FuseSession::stopWorkers() {
  for (auto& worker : workers_) worker.request_stop();
  {
    MutexLock lock(workMu_);
    workCv_.notifyAll();
  }
  for (auto& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
  workers_.clear();
}

std::uint64_t FuseSession::adoptHandle(std::unique_ptr<FuseOpenHandle> handle) {
  const auto number = reinterpret_cast<std::uint64_t>(handle.get());
  MutexLock lock(handlesMu_);
  handles_[number] = std::move(handle);
  return number;
}

std::unique_ptr<FuseOpenHandle> FuseSession::releaseHandle(std::uint64_t number) {
  MutexLock lock(handlesMu_);
  const auto it = handles_.find(number);
  if (it == handles_.end()) return nullptr;
  auto handle = std::move(it->second);
  handles_.erase(it);
  return handle;
}

void FuseSession::reclaimLater(std::shared_ptr<FSItem> item) {
  if (item) post([this, item = std::move(item)]() mutable { reclaim(std::move(item)); });
}

void FuseSession::reclaim(std::shared_ptr<FSItem> item) noexcept {
  if (!item) return;
  // Dropped by one request while another handed it to the kernel again (a
  // listing let go of a file whose create or lookup was being answered):
  // the volume must go on knowing it.
  if (inodes_.holds(item.get())) return;
  try {
    volume_->reclaimItem(std::move(item), FSVolumeReply([](const FSError&) {}, [](int) {}));
  } catch (...) {
    // A reclaim has no one to report to; the item is gone from the table.
    logWithoutThrowing([] { sessionLog().dropped(LogLevel::error, "reclaim_failed"); });
  }
}

void FuseSession::destroyVolume() noexcept {
  if (destroyed_.exchange(true)) return;
  try {
    // Releases still in flight when the connection ended never arrive: the
    // volume hears of those closes here, so a last writer's close is not lost.
    std::unordered_map<std::uint64_t, std::unique_ptr<FuseOpenHandle>> leftovers;
    {
      MutexLock lock(handlesMu_);
      leftovers.swap(handles_);
    }
    for (auto& [number, handle] : leftovers) {
      const FSVolumeOpenModes kept = inodes_.removeOpen(handle->item.get(), handle->modes);
      FSReplyWaiter<FSError> closed;
      volume_->closeItem(handle->item, kept, closed.handler());
      closed.wait();
    }
    // The kernel sends no forgets at unmount: whatever it still held is let
    // go of here, before the volume's unmount.
    for (auto& item : inodes_.takeAll()) reclaim(std::move(item));
    FSReplyWaiter<> unmounted;
    volume_->unmount(unmounted.handler());
    unmounted.wait();
  } catch (...) {
    sessionLog().error("volume_unmount_failed",
                       {LogField::pub("error", describe(std::current_exception()))});
  }
}

}  // namespace varnel
