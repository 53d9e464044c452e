/*
 * Each failure doubles the wait, starting at first and stopping at cap; reset starts over.
 */
#include "Varnel/Model/RetryBackoff.h"

#include <algorithm>

namespace varnel {

void RetryBackoff::failed(Duration now) {
  wait_ = wait_ == Duration(0) ? first_ : std::min(wait_ * 2, cap_);
  retryAt_ = now + wait_;
}

void RetryBackoff::reset() {
  wait_ = Duration(0);
  retryAt_.reset();
}

}  // namespace varnel
