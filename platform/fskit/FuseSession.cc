#include "platform/fskit/FuseSession.h"

#include <fuse_lowlevel.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Shared/Support/Error.h"
#include "Shared/Support/Logger.h"
#include "platform/fskit/FSReplyWaiter.h"
#include "platform/fskit/FuseOperations.h"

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

}  // namespace

FuseSession::FuseSession(std::shared_ptr<FSVolume> volume, std::shared_ptr<FSItem> rootItem,
                         FuseSessionOptions options)
    : volume_(std::move(volume)), options_(std::move(options)), inodes_(std::move(rootItem)) {
  constexpr int kWorkers = 4;
  for (int i = 0; i < kWorkers; ++i) {
    workers_.emplace_back([this](std::stop_token stop) { workLoop(stop); });
  }
}

FuseSession::~FuseSession() {
  stopWorkers();
  if (session_ != nullptr && !leakSession_) {
    if (!mountPoint_.empty()) fuse_session_unmount(session_);
    fuse_session_destroy(session_);
  }
}

void FuseSession::mount(const std::string& mountPoint) {
  std::string mountOptions = "fsname=" + optionValue(options_.fsName);
  if (!options_.subtype.empty()) mountOptions += ",subtype=" + optionValue(options_.subtype);
  if (options_.defaultPermissions) mountOptions += ",default_permissions";

  std::vector<std::string> argvStrings = {"varnel", "-o", mountOptions};
  if (options_.debug) argvStrings.emplace_back("-d");
  std::vector<char*> argv;
  for (auto& s : argvStrings) argv.push_back(s.data());
  fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());

  session_ = fuse_session_new(&args, &fuseOperations(), sizeof(fuse_lowlevel_ops), this);
  fuse_opt_free_args(&args);
  if (session_ == nullptr) throw PosixError(EINVAL, "cannot create the FUSE session");
  if (fuse_session_mount(session_, mountPoint.c_str()) != 0) {
    const int code = errno != 0 ? errno : EIO;
    fuse_session_destroy(session_);
    session_ = nullptr;
    throw PosixError(code, "cannot mount at " + mountPoint);
  }
  mountPoint_ = mountPoint;
}

void FuseSession::installSignalHandlers() {
  if (session_ != nullptr && fuse_set_signal_handlers(session_) == 0) {
    signalHandlersInstalled_ = true;
  }
}

void FuseSession::exit() {
  if (session_ != nullptr) fuse_session_exit(session_);
}

int FuseSession::run() {
  if (session_ == nullptr) return EINVAL;
  fuse_loop_config* config = fuse_loop_cfg_create();
  fuse_loop_cfg_set_max_threads(config, std::max(2u, options_.maxThreads));
  const int loopResult = fuse_session_loop_mt(session_, config);
  fuse_loop_cfg_destroy(config);

  if (signalHandlersInstalled_) {
    fuse_remove_signal_handlers(session_);
    signalHandlersInstalled_ = false;
  }
  // A volume that still owes replies would have them written into a freed
  // session; give it time, and if it never answers, leak the session rather
  // than free memory a late reply would touch.
  if (!waitForPendingReplies()) {
    sessionLog().error("fuse_replies_still_pending", {});
    leakSession_ = true;
  }
  stopWorkers();
  fuse_session_unmount(session_);
  mountPoint_.clear();
  if (!leakSession_) {
    // Runs the destroy step (destroyVolume) when the kernel did not send one.
    fuse_session_destroy(session_);
    session_ = nullptr;
  }
  destroyVolume();
  return loopResult < 0 ? -loopResult : loopResult;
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

void FuseSession::post(std::function<void()> work) {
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
      work();
    } catch (...) {
      // Posted steps answer their own requests; nothing is left to tell.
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

void FuseSession::reclaimLater(std::shared_ptr<FSItem> item) {
  if (item) post([this, item = std::move(item)]() mutable { reclaim(std::move(item)); });
}

void FuseSession::reclaim(std::shared_ptr<FSItem> item) noexcept {
  if (!item) return;
  try {
    volume_->reclaimItem(std::move(item), FSVolumeReply([](FSError) {}, [](int) {}));
  } catch (...) {
    // A reclaim has no one to report to; the item is gone from the table.
  }
}

void FuseSession::destroyVolume() noexcept {
  if (destroyed_.exchange(true)) return;
  try {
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
