#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace varnel {

// Base of every error the system throws itself. An error has a domain and a
// numeric code (as the host's diagnostics print them, "domain:code") and a
// description meant for logs or the user. Subclasses may carry an underlying
// error whose code the diagnostics append in parentheses.
class Error : public std::exception {
 public:
  ~Error() override = default;

  virtual std::string errorDomain() const = 0;
  virtual std::int64_t errorCode() const = 0;
  virtual std::string description() const = 0;
  // The error this one wraps, if any.
  virtual std::exception_ptr underlying() const { return nullptr; }

  const char* what() const noexcept override;

 private:
  mutable std::string what_;
};

// A POSIX error: the code is an errno value of this system.
class PosixError : public Error {
 public:
  explicit PosixError(int code, std::string detail = {})
      : code_(code), detail_(std::move(detail)) {}

  int posixCode() const { return code_; }
  std::string errorDomain() const override { return "NSPOSIXErrorDomain"; }
  std::int64_t errorCode() const override { return code_; }
  std::string description() const override;

 private:
  int code_;
  std::string detail_;
};

// The status of a failed platform call that reports an OS status (the secure
// random source).
class OSStatusError : public Error {
 public:
  explicit OSStatusError(std::int64_t status) : status_(status) {}
  std::string errorDomain() const override { return "NSOSStatusErrorDomain"; }
  std::int64_t errorCode() const override { return status_; }
  std::string description() const override;

 private:
  std::int64_t status_;
};

// A record or document that does not decode: a missing key, a wrong type, a
// value outside its list. No partial record is ever produced.
class DecodingError : public Error {
 public:
  explicit DecodingError(std::string detail) : detail_(std::move(detail)) {}
  std::string errorDomain() const override { return "NSCocoaErrorDomain"; }
  std::int64_t errorCode() const override { return 4864; }
  std::string description() const override { return "decoding failed: " + detail_; }

 private:
  std::string detail_;
};

// Rethrows `error` inside a try block and returns the errno it stands for at a
// file-system edge: a PosixError's code, else EIO.
int errnoFor(const std::exception_ptr& error);

// A short text for logs: the description of an Error, what() of any other
// exception.
std::string describe(const std::exception_ptr& error);

}  // namespace varnel
