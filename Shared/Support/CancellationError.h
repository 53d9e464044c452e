#pragma once

#include "Shared/Base/Error.h"

namespace varnel {

// The caller's own cancellation of an operation (its stop token was
// triggered). Never a service or transport failure; it passes through every
// layer unchanged and is never logged as a failure.
class CancellationError : public Error {
 public:
  std::string errorDomain() const override { return "CancellationError"; }
  std::int64_t errorCode() const override { return 1; }
  std::string description() const override { return "The operation was cancelled."; }
};

}  // namespace varnel
