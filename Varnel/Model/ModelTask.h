#pragma once

// The model's asynchronous operations are coroutines that run on the GUI
// thread and suspend while blocking work (a replica read, a request, a
// credential-file read) runs on a worker; the worker's result is handed
// back on the GUI thread, so every model property is read and written on
// that one thread.
//
// A ModelTask starts when it is awaited (or handed to AppModel::start) and
// owns its coroutine frame: destroying an unfinished task destroys the
// frame and, through it, the tasks it awaits.
#include <QMetaObject>
#include <QObject>
#include <QThreadPool>
#include <coroutine>
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace varnel {

template <typename T = void>
class ModelTask;

namespace model_task_detail {

// Hands control to the awaiting coroutine when a task ends.
struct ResumeContinuation {
  std::coroutine_handle<> continuation;
  bool await_ready() noexcept { return false; }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<>) noexcept {
    return continuation ? continuation : std::noop_coroutine();
  }
  void await_resume() noexcept {}
};

struct PromiseBase {
  std::coroutine_handle<> continuation;
  std::exception_ptr error;

  std::suspend_always initial_suspend() noexcept { return {}; }
  ResumeContinuation final_suspend() noexcept { return {continuation}; }
  void unhandled_exception() noexcept { error = std::current_exception(); }
};

// Owns a task's frame and starts it when awaited.
template <typename Promise>
class OwnedFrame {
 public:
  OwnedFrame(OwnedFrame&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  OwnedFrame& operator=(OwnedFrame&& other) noexcept {
    if (this != &other) {
      if (handle_) handle_.destroy();
      handle_ = std::exchange(other.handle_, {});
    }
    return *this;
  }
  ~OwnedFrame() {
    if (handle_) handle_.destroy();
  }

  bool done() const { return !handle_ || handle_.done(); }

  bool await_ready() const noexcept { return false; }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiting) noexcept {
    handle_.promise().continuation = awaiting;
    return handle_;
  }

 protected:
  explicit OwnedFrame(std::coroutine_handle<Promise> handle) : handle_(handle) {}
  void rethrowError() const {
    if (handle_.promise().error) std::rethrow_exception(handle_.promise().error);
  }
  std::coroutine_handle<Promise> handle_;
};

}  // namespace model_task_detail

template <typename T>
struct ModelTaskPromise : model_task_detail::PromiseBase {
  std::optional<T> value;
  ModelTask<T> get_return_object();
  template <typename V>
  void return_value(V&& v) {
    value.emplace(std::forward<V>(v));
  }
};

template <typename T>
class [[nodiscard]] ModelTask : public model_task_detail::OwnedFrame<ModelTaskPromise<T>> {
  using Base = model_task_detail::OwnedFrame<ModelTaskPromise<T>>;

 public:
  using promise_type = ModelTaskPromise<T>;

  T await_resume() {
    this->rethrowError();
    return std::move(*this->handle_.promise().value);
  }

 private:
  friend promise_type;
  explicit ModelTask(std::coroutine_handle<promise_type> handle) : Base(handle) {}
};

template <typename T>
ModelTask<T> ModelTaskPromise<T>::get_return_object() {
  return ModelTask<T>(std::coroutine_handle<ModelTaskPromise<T>>::from_promise(*this));
}

struct ModelTaskVoidPromise : model_task_detail::PromiseBase {
  ModelTask<void> get_return_object();
  void return_void() noexcept {}
};

template <>
class [[nodiscard]] ModelTask<void> : public model_task_detail::OwnedFrame<ModelTaskVoidPromise> {
 public:
  using promise_type = ModelTaskVoidPromise;

  // Runs the task until its first suspension; for a root task.
  void startRoot() { handle_.resume(); }
  void await_resume() { rethrowError(); }

 private:
  friend promise_type;
  explicit ModelTask(std::coroutine_handle<promise_type> handle) : OwnedFrame(handle) {}
};

inline ModelTask<void> ModelTaskVoidPromise::get_return_object() {
  return ModelTask<void>(std::coroutine_handle<ModelTaskVoidPromise>::from_promise(*this));
}

// `co_await WorkerCall(context, pool, work)`: runs `work` on the pool and
// resumes the awaiting coroutine on `context`'s thread with its result (or
// rethrows its exception there). The owner of the pool waits for it before
// `context` and the awaiting frames go away, so the work never outlives
// the frame it writes its result into.
template <typename F>
class WorkerCall {
 public:
  using Result = std::invoke_result_t<F&>;

  WorkerCall(QObject* context, QThreadPool* pool, F work)
      : context_(context), pool_(pool), work_(std::move(work)) {}

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> awaiting) {
    pool_->start([this, awaiting] {
      try {
        if constexpr (std::is_void_v<Result>) {
          work_();
          result_.template emplace<1>();
        } else {
          result_.template emplace<1>(work_());
        }
      } catch (...) {
        result_.template emplace<2>(std::current_exception());
      }
      // A posted resume is dropped with the context; the frame's owner
      // destroys the frame then.
      QMetaObject::invokeMethod(
          context_, [awaiting] { awaiting.resume(); }, Qt::QueuedConnection);
    });
  }
  Result await_resume() {
    if (result_.index() == 2) std::rethrow_exception(std::get<2>(result_));
    if constexpr (!std::is_void_v<Result>) return std::move(std::get<1>(result_));
  }

 private:
  using Stored = std::conditional_t<std::is_void_v<Result>, std::monostate, Result>;
  QObject* context_;
  QThreadPool* pool_;
  F work_;
  std::variant<std::monostate, Stored, std::exception_ptr> result_;
};

}  // namespace varnel
