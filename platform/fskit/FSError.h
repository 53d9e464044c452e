#pragma once

#include <exception>
#include <string>

namespace varnel {

// The error half of every FSKit-style reply: no error, or an errno value of
// this system (ENOATTR is ENODATA here, ENOTSUP is EOPNOTSUPP). A volume
// builds one from a POSIX code it refuses with, or from a caught exception,
// which maps through errnoFor() (a PosixError's code, else EIO). This is the
// one place where a failure becomes the errno the kernel sees. An error made
// from an exception also keeps that exception's own text, so a mount helper
// can say what went wrong where the kernel only gets the code.
class FSError {
 public:
  FSError() = default;
  // NOLINTNEXTLINE(google-explicit-constructor): replies read like FSKit's.
  FSError(int code);
  // NOLINTNEXTLINE(google-explicit-constructor)
  FSError(const std::exception_ptr& error);
  // A code with the text of the failure it stands for.
  FSError(int code, std::string message);

  static FSError none() { return {}; }

  // 0 when there is no error; otherwise a positive errno value.
  int code() const { return code_; }
  // The failure's own text; empty when the error was made from a bare code.
  const std::string& message() const { return message_; }
  explicit operator bool() const { return code_ != 0; }
  // Errors are the same when their codes are: the text only explains.
  bool operator==(const FSError& other) const { return code_ == other.code_; }

 private:
  int code_ = 0;
  std::string message_;
};

}  // namespace varnel
