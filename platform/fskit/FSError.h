#pragma once

#include <exception>

namespace varnel {

// The error half of every FSKit-style reply: no error, or an errno value of
// this system (ENOATTR is ENODATA here, ENOTSUP is EOPNOTSUPP). A volume
// builds one from a POSIX code it refuses with, or from a caught exception,
// which maps through errnoFor() (a PosixError's code, else EIO). This is the
// one place where a failure becomes the errno the kernel sees.
class FSError {
 public:
  FSError() = default;
  // NOLINTNEXTLINE(google-explicit-constructor): replies read like FSKit's.
  FSError(int code);
  // NOLINTNEXTLINE(google-explicit-constructor)
  FSError(const std::exception_ptr& error);

  static FSError none() { return {}; }

  // 0 when there is no error; otherwise a positive errno value.
  int code() const { return code_; }
  explicit operator bool() const { return code_ != 0; }
  bool operator==(const FSError& other) const = default;

 private:
  int code_ = 0;
};

}  // namespace varnel
