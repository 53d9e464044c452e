#pragma once

// Named points where a race test can park a thread or run a hook. They are
// in every build; while no hook is set anywhere, reaching one costs a single
// relaxed atomic load, so shipped programs carry no lock or lookup for them.
#include <atomic>
#include <functional>
#include <string>
#include <string_view>

namespace varnel {

class SyncPoint {
 public:
  static SyncPoint& instance();

  // Runs `hook` every time the named point is reached, until cleared. A hook
  // set before the thread that reaches the point was started (or otherwise
  // synchronized with) is seen on its first pass.
  void setCallback(const std::string& name, std::function<void()> hook);
  void clearCallback(const std::string& name);
  void clearAll();
  void process(std::string_view name);

  // Whether any hook is set; a hint for the fast path only.
  static bool armed() { return armed_.load(std::memory_order_relaxed); }

 private:
  static inline std::atomic<bool> armed_{false};
};

}  // namespace varnel

#define TEST_SYNC_POINT(name)                                                        \
  do {                                                                               \
    if (::varnel::SyncPoint::armed()) ::varnel::SyncPoint::instance().process(name); \
  } while (0)
