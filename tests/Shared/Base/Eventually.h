#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace varnel::testing {

// Waits until `condition` holds, asking every `every`; false when it does
// not within `within` (generous by default, so a loaded machine only slows a
// test, and the caller's assertion fails it instead of a hang).
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds within = std::chrono::seconds(30),
                       std::chrono::milliseconds every = std::chrono::milliseconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

}  // namespace varnel::testing
