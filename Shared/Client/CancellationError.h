#pragma once

#include "Shared/Support/Error.h"

namespace varnel {

// The caller's own cancellation of an operation (its stop token was
// triggered). Never a service or transport failure.
class CancellationError : public Error {
 public:
  std::string errorDomain() const override { return "CancellationError"; }
  std::int64_t errorCode() const override { return 1; }
  std::string description() const override { return "The operation was cancelled."; }
};

}  // namespace varnel
