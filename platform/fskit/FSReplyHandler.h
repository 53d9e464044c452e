#pragma once

#include <atomic>
#include <cerrno>
#include <functional>
#include <memory>
#include <stop_token>
#include <utility>

#include "platform/fskit/FSError.h"

namespace varnel {

// The reply handler of one FSKit-style request. A volume calls it exactly
// once, on the calling thread or later from any other thread (a task); the
// handle is cheap to copy, so it can travel into a worker by value.
//
// Guarantees to the caller that answers the kernel:
// - only the first call reaches the request; later calls are ignored;
// - fail() replies the error form of the request (what the volume would
//   reply with empty values beside the error);
// - when the last copy is destroyed without any call (a volume that lost
//   its handler), the request is answered with EIO, so the kernel never
//   waits forever.
//
// The handler also carries the request's cancellation (stopToken()): stop is
// requested when the caller gives up on the request (the kernel interrupts
// a signalled reader, or the session ends). A volume that waits may pass it
// on to end its wait early and reply any error; the caller then answers with
// its own code for the cancellation. A reply after the stop still counts.
template <typename... Args>
class FSReplyHandler {
 public:
  using Reply = std::function<void(Args...)>;
  using ErrorReply = std::function<void(int errnoCode)>;

  FSReplyHandler() = default;
  FSReplyHandler(Reply reply, ErrorReply errorReply, std::stop_token stop = {})
      : state_(std::make_shared<State>(std::move(reply), std::move(errorReply))),
        stop_(std::move(stop)) {}

  // Replies with FSKit's arguments (values first, the error last).
  void operator()(Args... args) const {
    if (state_ && state_->claim()) state_->reply(std::forward<Args>(args)...);
  }

  // Replies the error alone; a none error becomes EIO, since a failure that
  // claims success would be a lie to the kernel.
  void fail(const FSError& error) const {
    if (state_ && state_->claim()) state_->errorReply(error ? error.code() : EIO);
  }

  bool replied() const { return !state_ || state_->done.load(); }
  // Never requested for a handler made without one.
  const std::stop_token& stopToken() const { return stop_; }
  explicit operator bool() const { return static_cast<bool>(state_); }

 private:
  struct State {
    State(Reply r, ErrorReply e) : reply(std::move(r)), errorReply(std::move(e)) {}
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() {
      if (claim() && errorReply) errorReply(EIO);
    }
    bool claim() { return !done.exchange(true); }

    Reply reply;
    ErrorReply errorReply;
    std::atomic<bool> done{false};
  };

  std::shared_ptr<State> state_;
  std::stop_token stop_;
};

}  // namespace varnel
