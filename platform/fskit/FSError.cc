#include "platform/fskit/FSError.h"

#include <cerrno>
#include <utility>

#include "Shared/Base/Error.h"

namespace varnel {

// A negative or absurd code would make the kernel reply garbage or, worse,
// a success; anything outside errno's range becomes EIO.
FSError::FSError(int code) : code_(code < 0 || code > 4095 ? EIO : code) {}

FSError::FSError(const std::exception_ptr& error) : FSError(error ? errnoFor(error) : 0) {
  if (!error) return;
  if (code_ == 0) code_ = EIO;
  message_ = describe(error);
}

FSError::FSError(int code, std::string message) : FSError(code) {
  if (code_ != 0) message_ = std::move(message);
}

}  // namespace varnel
