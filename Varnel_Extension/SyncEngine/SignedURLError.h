#pragma once

#include <cstdint>
#include <string>

#include "Shared/Records/StorageClientError.h"

namespace varnel {

// A signed storage URL (a part upload or a read of source content) answered
// with a failure. Unlike the same status from the API itself, a 402 or 403
// here says nothing about the Drive's quota or the caller's permission: the
// URL was refused (expired, mis-signed, throttled), so the push counts it as
// an ordinary failed attempt.
class SignedURLError : public Error {
 public:
  explicit SignedURLError(StorageClientError cause) : cause_(std::move(cause)) {}

  const StorageClientError& cause() const { return cause_; }

  std::string errorDomain() const override { return "SignedURLError"; }
  std::int64_t errorCode() const override { return cause_.status(); }
  std::string description() const override {
    return "A storage URL refused the transfer: " + cause_.description();
  }

 private:
  StorageClientError cause_;
};

}  // namespace varnel
