/*
 * Runs the single request on a jthread and reports its outcome through the handler. cancel() takes
 * the thread out under the lock and stops it.
 */
#include "Varnel/Model/HeadlessWebSession.h"

#include "Shared/Records/StorageClientError.h"

namespace varnel {

HeadlessWebSession::HeadlessWebSession(std::shared_ptr<HttpSession> http)
    : http_(std::move(http)) {}

HeadlessWebSession::~HeadlessWebSession() { cancel(); }

bool HeadlessWebSession::start(const std::string& url, const std::string& callbackScheme,
                               Handler handler) {
  MutexLock lock(mu_);
  // A finished worker stays joinable until cancel() runs. A second start therefore fails until
  // then, not only while a request is still in flight.
  if (worker_.joinable()) return false;
  worker_ = std::jthread([http = http_, url, prefix = callbackScheme + ":",
                          handler = std::move(handler)](std::stop_token stop) {
    try {
      HttpRequest request;
      request.url = url;
      request.idleTimeout = std::chrono::seconds(15);
      HttpResponse response = http->perform(request, stop);
      if (stop.stop_requested()) return;
      std::optional<std::string> location = response.header("Location");
      if (response.status / 100 == 3 && location && location->rfind(prefix, 0) == 0) {
        handler.callback(*location);
      } else {
        handler.failed(std::make_exception_ptr(StorageClientError::unauthorized()));
      }
    } catch (...) {
      if (!stop.stop_requested()) handler.failed(std::current_exception());
    }
  });
  return true;
}

void HeadlessWebSession::cancel() {
  std::jthread worker;
  {
    MutexLock lock(mu_);
    worker = std::move(worker_);
  }
  // Joined outside the lock: the handler may call back into whoever cancels.
  if (worker.joinable()) {
    worker.request_stop();
    // A thread cannot join itself, so a cancel made from inside a handler detaches the worker
    // instead of joining it.
    if (worker.get_id() == std::this_thread::get_id()) {
      worker.detach();
    } else {
      worker.join();
    }
  }
}

}  // namespace varnel
