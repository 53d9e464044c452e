#pragma once

// The running flag of an engine double, with the rules of the real engine's
// loop: a run while the flag is set returns at once; a run sets it and waits
// until stop() clears it or its stop token is requested; leaving through the
// token keeps the flag set.
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace varnel::volume_test {

class RunningFlag {
 public:
  // False (and nothing waits) when the flag was already set.
  bool runUntilStopped(const std::stop_token& stop) {
    std::unique_lock<std::mutex> lock(mu_);
    if (running_) return false;
    running_ = true;
    changed_.wait(lock, stop, [this] { return !running_; });
    return true;
  }
  // Waits, without touching the flag, until the token is requested.
  void awaitStopRequest(const std::stop_token& stop) {
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait(lock, stop, [] { return false; });
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mu_);
    running_ = false;
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable_any changed_;
  bool running_ = false;
};

}  // namespace varnel::volume_test
