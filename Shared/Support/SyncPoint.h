#pragma once

// Named points where a race test can park a thread or run a hook. They compile
// to nothing unless VARNEL_SYNC_POINTS is defined (test builds).
#include <functional>
#include <string>
#include <string_view>

namespace varnel {

class SyncPoint {
 public:
  static SyncPoint& instance();

  // Runs `hook` every time the named point is reached, until cleared.
  void setCallback(const std::string& name, std::function<void()> hook);
  void clearCallback(const std::string& name);
  void clearAll();
  void process(std::string_view name);
};

}  // namespace varnel

#ifdef VARNEL_SYNC_POINTS
#define TEST_SYNC_POINT(name) ::varnel::SyncPoint::instance().process(name)
#else
#define TEST_SYNC_POINT(name)
#endif
