#pragma once

#include <chrono>

#include "Shared/Base/Error.h"

namespace varnel {

// A browser sign-in that was still waiting for its callback when its
// deadline passed. The person did not ask for it to end, so unlike a
// cancellation it is told; but nothing failed either, so it is no failure.
class SignInDeadlineError : public Error {
 public:
  explicit SignInDeadlineError(std::chrono::steady_clock::duration waited) : waited_(waited) {}

  std::string errorDomain() const override { return "SignInDeadlineError"; }
  std::int64_t errorCode() const override { return 1; }
  // "The browser did not come back within 10 minutes."
  std::string description() const override;

 private:
  std::chrono::steady_clock::duration waited_;
};

}  // namespace varnel
