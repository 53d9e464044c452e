#include <chrono>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

#include "Shared/Support/Mutex.h"

namespace varnel {
namespace {

// A wait that also watches a stop token must still end at a notification.
TEST(CondVar, NotificationEndsAWaitThatWatchesAStopToken) {
  Mutex mu;
  CondVar cv;
  bool ready = false;
  std::stop_source stop;
  std::thread notifier([&] {
    MutexLock lock(mu);
    ready = true;
    cv.notifyAll();
  });
  {
    MutexLock lock(mu);
    while (!ready) cv.wait(mu, stop.get_token());
  }
  notifier.join();
  SUCCEED();
}

TEST(CondVar, StopEndsAWait) {
  Mutex mu;
  CondVar cv;
  std::stop_source stop;
  std::thread stopper([&] { stop.request_stop(); });
  {
    MutexLock lock(mu);
    while (!stop.stop_requested()) cv.wait(mu, stop.get_token());
  }
  stopper.join();
  SUCCEED();
}

}  // namespace
}  // namespace varnel
