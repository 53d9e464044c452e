#pragma once

#include <cstddef>
#include <functional>
#include <optional>

namespace varnel {

// Order-dependent hash combining: the records hash their fields in table order.
class Hasher {
 public:
  template <typename T>
  Hasher& combine(const T& value) {
    mix(std::hash<T>{}(value));
    return *this;
  }
  template <typename T>
  Hasher& combine(const std::optional<T>& value) {
    mix(value.has_value() ? 1u : 0u);
    if (value) combine(*value);
    return *this;
  }
  std::size_t finish() const { return state_; }

 private:
  void mix(std::size_t h) { state_ ^= h + 0x9e3779b97f4a7c15ULL + (state_ << 6) + (state_ >> 2); }
  std::size_t state_ = 0xcbf29ce484222325ULL;
};

}  // namespace varnel
