/*
 * Failures of the credential file come in two kinds. One is an unusable file, which carries the
 * error that caused it. The other is a lock that another process held past the timeout. A value
 * can only be built through the two factories.
 */
#pragma once

#include <exception>
#include <string>

#include "Shared/Base/Error.h"

namespace varnel {

// The credential file's own failures.
class CredentialFileError : public Error {
 public:
  enum class Kind { unusable, lockTimedOut };

  static CredentialFileError unusable(std::exception_ptr underlying) {
    return CredentialFileError(Kind::unusable, std::move(underlying));
  }
  static CredentialFileError lockTimedOut() {
    return CredentialFileError(Kind::lockTimedOut, nullptr);
  }

  Kind kind() const { return kind_; }
  std::string errorDomain() const override { return "CredentialFileError"; }
  // The error code is the Kind's position in the enum: unusable is 0 and lockTimedOut is 1.
  // Reordering Kind changes the codes that are reported.
  std::int64_t errorCode() const override { return static_cast<std::int64_t>(kind_); }
  std::string description() const override {
    if (kind_ == Kind::lockTimedOut) return "The saved sign-in stayed locked by another process.";
    return "The saved sign-in could not be used: " + describe(underlying_);
  }
  std::exception_ptr underlying() const override { return underlying_; }

 private:
  CredentialFileError(Kind kind, std::exception_ptr underlying)
      : kind_(kind), underlying_(std::move(underlying)) {}

  Kind kind_;
  std::exception_ptr underlying_;
};

}  // namespace varnel
