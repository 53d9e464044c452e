#pragma once

#include "Shared/Support/Error.h"

namespace varnel {

// The error of work whose task was cancelled (its stop token was requested
// before the work could complete). It passes through every layer unchanged
// and is never logged as a failure.
class CancellationError : public Error {
 public:
  std::string errorDomain() const override { return "Swift.CancellationError"; }
  std::int64_t errorCode() const override { return 1; }
  std::string description() const override { return "The task was cancelled."; }
};

}  // namespace varnel
