/*
 * Implements the single reply to a kernel request. The constructor counts the request as started
 * on its session. Every reply method goes through claim(), so only the first answer reaches
 * libfuse, and finish() then counts it finished. The destructor's EIO is a no-op once something
 * has answered. errorTo and itemOrReply fit this to volume callbacks and to the kernel's inode
 * numbers.
 */
#include "platform/fskit/KernelReply.h"

#include <cstdlib>
#include <cstring>

#include "Shared/Base/Logger.h"

namespace varnel::fuse_ops {

FuseSession* sessionOf(fuse_req_t req) { return static_cast<FuseSession*>(fuse_req_userdata(req)); }

KernelReply::KernelReply(fuse_req_t req) : req_(req), session_(sessionOf(req)) {
  session_->requestStarted();
}

// Only reaches the kernel if nothing answered, and becomes EINTR or ENOTCONN if a stop was
// requested.
KernelReply::~KernelReply() { error(EIO); }

void KernelReply::cancellable() noexcept {
  if (interruptible_) return;
  // The real stop source is made before the interrupt callback is registered, since libfuse may
  // run a pending interrupt inside that call. interruptible_ is set first so claim() unregisters
  // the callback.
  stop_ = std::stop_source();
  try {
    sessionEnd_.emplace(session_->endingToken(), RequestStop{&stop_});
  } catch (...) {
    // Without the link the request still hears of an interrupt.
    logWithoutThrowing(
        [] { Logger("filesystem").dropped(LogLevel::error, "request_stop_link_failed"); });
  }
  interruptible_ = true;
  fuse_req_interrupt_func(req_, &KernelReply::onInterrupt, this);
}

void KernelReply::onInterrupt(fuse_req_t, void* data) noexcept {
  auto* reply = static_cast<KernelReply*>(data);
  reply->interrupted_ = true;
  reply->stop_.request_stop();
}

void KernelReply::error(int code) noexcept {
  // What ended the wait is the answer, not how the volume's work failed.
  if (code != 0 && stop_.stop_requested()) code = interrupted_ ? EINTR : ENOTCONN;
  if (claim()) finish(fuse_reply_err(req_, code));
}

bool KernelReply::entry(const fuse_entry_param& e) noexcept {
  // True only when this call claimed the reply and libfuse returned 0.
  return claim() && finish(fuse_reply_entry(req_, &e)) == 0;
}

bool KernelReply::create(const fuse_entry_param& e, const fuse_file_info& fi) noexcept {
  return claim() && finish(fuse_reply_create(req_, &e, &fi)) == 0;
}

bool KernelReply::open(const fuse_file_info& fi) noexcept {
  return claim() && finish(fuse_reply_open(req_, &fi)) == 0;
}

void KernelReply::attr(const struct stat& st, double timeout) noexcept {
  if (claim()) finish(fuse_reply_attr(req_, &st, timeout));
}

bool KernelReply::buffer(const void* data, std::size_t size) noexcept {
  return claim() && finish(fuse_reply_buf(req_, static_cast<const char*>(data), size)) == 0;
}

bool KernelReply::data(const fuse_buf* pieces, std::size_t count) noexcept {
  if (count == 0) return buffer(nullptr, 0);
  // fuse_bufvec ends in a one-element array that the allocation extends.
  const std::size_t size = sizeof(fuse_bufvec) + (count - 1) * sizeof(fuse_buf);
  const std::unique_ptr<fuse_bufvec, decltype(&std::free)> vector(
      static_cast<fuse_bufvec*>(std::malloc(size)), &std::free);
  if (!vector) {
    // error() claims the reply, so ENOMEM is what the kernel gets.
    error(ENOMEM);
    return false;
  }
  std::memset(vector.get(), 0, size);
  vector->count = count;
  std::memcpy(vector->buf, pieces, count * sizeof(fuse_buf));
  // No SPLICE_MOVE: moving would take the pages out of the files' own page
  // cache, so the next read of the same bytes would wait on the disk.
  return claim() &&
         finish(fuse_reply_data(req_, vector.get(), static_cast<fuse_buf_copy_flags>(0))) == 0;
}

void KernelReply::written(std::size_t count) noexcept {
  if (claim()) finish(fuse_reply_write(req_, count));
}

void KernelReply::readlink(const std::string& target) noexcept {
  if (claim()) finish(fuse_reply_readlink(req_, target.c_str()));
}

void KernelReply::xattrSize(std::size_t size) noexcept {
  if (claim()) finish(fuse_reply_xattr(req_, size));
}

void KernelReply::statfs(const struct statvfs& st) noexcept {
  if (claim()) finish(fuse_reply_statfs(req_, &st));
}

int KernelReply::finish(int result) noexcept {
  // Pairs with the constructor's requestStarted: it runs only after a successful claim, whatever
  // libfuse returned.
  session_->requestFinished();
  return result;
}

std::function<void(int)> errorTo(const KernelReplyPtr& k) {
  // The lambda holds its own KernelReplyPtr, keeping the reply alive until the callback is
  // dropped.
  return [k](int code) noexcept { k->error(code); };
}

std::shared_ptr<FSItem> itemOrReply(const KernelReplyPtr& k, fuse_ino_t inode) {
  auto item = k->session().inodes().item(inode);
  // Already answered on nullptr, so a caller must stop without replying again.
  if (!item) k->error(ESTALE);
  return item;
}

}  // namespace varnel::fuse_ops
