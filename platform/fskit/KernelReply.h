#pragma once

#include <fuse_lowlevel.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "platform/fskit/FSError.h"
#include "platform/fskit/FuseSession.h"

namespace varnel::fuse_ops {

// The session a request came to (the session's address is its user data).
FuseSession* sessionOf(fuse_req_t req);

// The one reply of one kernel request. Whoever claims it first answers; the
// request counts as pending on the session until then. Dropping the last
// reference without an answer replies EIO, so a chain of volume calls that
// loses its way still answers the kernel.
//
// Thread-safe: any thread may answer; only the first answer reaches the
// kernel, later ones are ignored (and report false where they return bool).
// The bool-returning replies say whether the kernel took the reply, which
// matters where the reply hands the kernel a reference or a handle.
class KernelReply {
 public:
  explicit KernelReply(fuse_req_t req);
  KernelReply(const KernelReply&) = delete;
  KernelReply& operator=(const KernelReply&) = delete;
  ~KernelReply();

  FuseSession& session() const { return *session_; }
  // The request, for packing directory entries into its reply.
  fuse_req_t req() const { return req_; }
  // Marks the request as a local change: its reply, whatever it is, counts
  // on the session (FuseSession::noteLocalChange) before it goes out.
  void marksChange() noexcept { changes_ = true; }
  // Makes the request cancellable; call once, before the volume is called.
  // From then on a kernel interrupt of the request (its caller got a
  // signal) or the end of the session requests stopToken()'s stop, and an
  // error replied after that goes out as EINTR (interrupted) or ENOTCONN
  // (the session ended), whatever the volume failed with. The interrupt may
  // have come before this call (libfuse then runs it here).
  void cancellable() noexcept;
  // Empty (never requested) unless the request is cancellable.
  std::stop_token stopToken() const { return stop_.get_token(); }

  void error(int code) noexcept;
  bool entry(const fuse_entry_param& e) noexcept;
  bool create(const fuse_entry_param& e, const fuse_file_info& fi) noexcept;
  bool open(const fuse_file_info& fi) noexcept;
  void attr(const struct stat& st, double timeout) noexcept;
  bool buffer(const void* data, std::size_t size) noexcept;
  // A reply made of `count` pieces in order, bytes in memory or ranges of
  // open files (FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK), which go to the kernel
  // by splice when the session allows it and are copied otherwise. The files
  // must stay open until this returns. A failure to read a file is replied
  // as that error.
  bool data(const fuse_buf* pieces, std::size_t count) noexcept;
  void written(std::size_t count) noexcept;
  void readlink(const std::string& target) noexcept;
  void xattrSize(std::size_t size) noexcept;
  void statfs(const struct statvfs& st) noexcept;

 private:
  bool claim() noexcept {
    if (replied_.exchange(true)) return false;
    // Waits for an interrupt running on another thread; none runs later, so
    // this object may go once the reply is out.
    if (interruptible_) fuse_req_interrupt_func(req_, nullptr, nullptr);
    if (changes_) session_->noteLocalChange();
    return true;
  }
  int finish(int result) noexcept;
  // libfuse's interrupt callback; `data` is the KernelReply. Only requests
  // the stop: the reply goes out once the volume has ended its work.
  static void onInterrupt(fuse_req_t req, void* data) noexcept;

  struct RequestStop {
    std::stop_source* source;
    void operator()() const noexcept { source->request_stop(); }
  };

  fuse_req_t req_;
  FuseSession* session_;
  std::atomic<bool> replied_{false};
  std::atomic<bool> changes_{false};
  // Made by cancellable(): an allocation most requests do without.
  std::stop_source stop_{std::nostopstate};
  std::atomic<bool> interrupted_{false};
  bool interruptible_ = false;
  std::optional<std::stop_callback<RequestStop>> sessionEnd_;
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

// The error form of a volume reply: the errno goes to the kernel as is.
std::function<void(int)> errorTo(const KernelReplyPtr& k);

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
    k->session().runDeferringPosts([&] { body(k); });
  } catch (...) {
    if (k) {
      k->error(FSError(std::current_exception()).code());
    } else {
      fuse_reply_err(req, ENOMEM);
    }
  }
}

// Resolves an inode the kernel names; replies ESTALE for one it should not
// know.
std::shared_ptr<FSItem> itemOrReply(const KernelReplyPtr& k, fuse_ino_t inode);

}  // namespace varnel::fuse_ops
