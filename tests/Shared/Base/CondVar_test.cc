// A wait that carries a stop token must still end on a notification.
#include <gtest/gtest.h>

#include <chrono>
#include <stop_token>
#include <thread>

#include "Shared/Base/Mutex.h"

namespace varnel {
namespace {

TEST(CondVarTest, NotifyEndsAWaitThatAlsoWatchesAStopToken) {
  Mutex mu;
  CondVar cv;
  bool ready = false;
  std::stop_source source;
  std::thread waiter([&] {
    MutexLock lock(mu);
    // The deadline is far off: only the notification can end this wait.
    while (!ready) {
      cv.waitUntil(mu, std::chrono::steady_clock::now() + std::chrono::hours(1),
                   source.get_token());
    }
  });
  {
    MutexLock lock(mu);
    ready = true;
  }
  cv.notifyAll();
  waiter.join();
  SUCCEED();
}

TEST(CondVarTest, StopRequestEndsTheWait) {
  Mutex mu;
  CondVar cv;
  std::stop_source source;
  std::thread waiter([&] {
    MutexLock lock(mu);
    while (!source.stop_requested()) {
      cv.waitUntil(mu, std::chrono::steady_clock::now() + std::chrono::hours(1),
                   source.get_token());
    }
  });
  source.request_stop();
  waiter.join();
  SUCCEED();
}

}  // namespace
}  // namespace varnel
