#pragma once

// Waiting, from a model coroutine, for work that runs on a thread of its
// own (a mount or unmount tool) without holding one of the model's pool
// workers for as long as the tool runs: a waiting thread of its own hands
// the outcome back on the model's thread. The work is not tied to its
// waiter: when the model goes first it cuts the relay, and an outcome that
// arrives afterwards is dropped with the thread that waited for it.
#include <QObject>
#include <coroutine>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "Shared/Base/Mutex.h"

namespace varnel {

// Posts resumptions to one QObject's thread until the object cuts it.
// Thread-safe.
class ResumeRelay {
 public:
  explicit ResumeRelay(QObject* target) : target_(target) {}

  // Queues `resume` on the target's thread; does nothing once cut.
  void post(std::function<void()> resume);
  // From the target's destructor: nothing is posted to it afterwards.
  void cut();

 private:
  Mutex mu_;
  QObject* target_ GUARDED_BY(mu_);
};

// `auto wait = DetachedWait<T>(relay, future); T value = co_await wait;`
template <typename T>
class DetachedWait {
 public:
  DetachedWait(std::shared_ptr<ResumeRelay> relay, std::future<T> future)
      : relay_(std::move(relay)), state_(std::make_shared<State>(std::move(future))) {}

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> awaiting) {
    // The state is shared with the waiting thread: the frame that holds
    // this awaitable may be gone by the time the future is ready.
    std::thread([relay = relay_, state = state_, awaiting] {
      state->future.wait();
      relay->post([awaiting] { awaiting.resume(); });
    }).detach();
  }
  T await_resume() { return state_->future.get(); }

 private:
  struct State {
    explicit State(std::future<T> f) : future(std::move(f)) {}
    std::future<T> future;
  };
  std::shared_ptr<ResumeRelay> relay_;
  std::shared_ptr<State> state_;
};

}  // namespace varnel
