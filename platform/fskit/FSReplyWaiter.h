#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>

#include "Shared/Base/Mutex.h"
#include "platform/fskit/FSReplyHandler.h"

namespace varnel {

// Turns an FSKit-style reply into a blocking wait, for the few places that
// must have the answer before they go on (mounting, the end of a session).
// Make one per request; handler() may be called once.
template <typename... Args>
class FSReplyWaiter {
 public:
  FSReplyWaiter() : state_(std::make_shared<State>()) {}

  FSReplyHandler<Args...> handler() {
    std::shared_ptr<State> state = state_;
    return FSReplyHandler<Args...>(
        [state](Args... args) {
          MutexLock lock(state->mu);
          state->values.emplace(std::move(args)...);
          state->done = true;
          state->cv.notifyAll();
        },
        [state](int code) {
          MutexLock lock(state->mu);
          state->errorCode = code;
          state->done = true;
          state->cv.notifyAll();
        });
  }

  // Waits for the reply, at most until `deadline`. Returns the replied
  // values, or nullopt when the error form was replied (see errorCode()) or
  // the deadline passed (errorCode() is ETIMEDOUT).
  std::optional<std::tuple<Args...>> wait(std::chrono::steady_clock::time_point deadline =
                                              std::chrono::steady_clock::time_point::max()) {
    MutexLock lock(state_->mu);
    while (!state_->done) {
      if (std::chrono::steady_clock::now() >= deadline) {
        state_->errorCode = ETIMEDOUT;
        return std::nullopt;
      }
      state_->cv.waitUntil(state_->mu, deadline);
    }
    return std::move(state_->values);
  }

  int errorCode() const {
    MutexLock lock(state_->mu);
    return state_->errorCode;
  }

 private:
  struct State {
    Mutex mu;
    CondVar cv;
    bool done GUARDED_BY(mu) = false;
    std::optional<std::tuple<Args...>> values GUARDED_BY(mu);
    int errorCode GUARDED_BY(mu) = 0;
  };
  std::shared_ptr<State> state_;
};

}  // namespace varnel
