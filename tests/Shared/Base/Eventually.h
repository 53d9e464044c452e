#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace varnel::testing {

// Waits until `condition` holds, polling; false when it does not within
// `within` (generous by default, so a loaded machine only slows a test).
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds within = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace varnel::testing
