/*
 * Builds what() on each error's description. It turns a captured exception into an errno or a log
 * text by rethrowing it and catching by type.
 */
#include "Shared/Base/Error.h"

#include <cerrno>
#include <cstring>

namespace varnel {

const char* Error::what() const noexcept {
  try {
    // The text is cached in the object, so the returned pointer outlives the call. If building it
    // throws, a literal is returned instead, keeping noexcept.
    what_ = description();
  } catch (...) {
    return "error";
  }
  return what_.c_str();
}

std::string PosixError::description() const {
  std::string text = std::strerror(code_);
  if (!detail_.empty()) text += " (" + detail_ + ")";
  return text;
}

std::string OSStatusError::description() const {
  return "OSStatus error " + std::to_string(status_);
}

int errnoFor(const std::exception_ptr& error) {
  if (!error) return 0;
  try {
    std::rethrow_exception(error);
  } catch (const PosixError& e) {
    return e.posixCode();
  } catch (...) {
    return EIO;
  }
}

std::string describe(const std::exception_ptr& error) {
  if (!error) return "no error";
  try {
    std::rethrow_exception(error);
  } catch (const Error& e) {
    return e.description();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace varnel
