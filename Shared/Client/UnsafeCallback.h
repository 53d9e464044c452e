#pragma once

#include <utility>

namespace varnel {

// Carries a value that is not safe to share between threads (a file-system
// reply handle, a request) into the one worker that answers it. It adds no
// synchronization: one box per call, handed to exactly one worker, which alone
// touches `value`. Destroying the box destroys the value.
template <typename T>
class UnsafeCallback {
 public:
  explicit UnsafeCallback(T value) : value(std::move(value)) {}
  UnsafeCallback(const UnsafeCallback&) = delete;
  UnsafeCallback& operator=(const UnsafeCallback&) = delete;

  T value;
};

}  // namespace varnel
