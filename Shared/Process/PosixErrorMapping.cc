/*
 * Turns a failure into the error the file-system layer replies with. The stored exception is
 * rethrown only to learn its type: a StorageClientError of one of three kinds is replaced by a new
 * PosixError, and anything else goes back as the same pointer.
 */
#include "Shared/Process/PosixErrorMapping.h"

#include <cerrno>

#include "Shared/Records/StorageClientError.h"

namespace varnel {

std::exception_ptr posixError(const std::exception_ptr& error) {
  // A null pointer is returned at once, because rethrowing a null exception_ptr is undefined.
  if (!error) return error;
  try {
    std::rethrow_exception(error);
  } catch (const StorageClientError& e) {
    switch (e.kind()) {
      case StorageClientError::Kind::offline: return std::make_exception_ptr(PosixError(ENETDOWN));
      case StorageClientError::Kind::interrupted:
        return std::make_exception_ptr(PosixError(ETIMEDOUT));
      case StorageClientError::Kind::unsupported:
        return std::make_exception_ptr(PosixError(EOPNOTSUPP));
      // Every other StorageClientError kind, such as unauthorized, keeps its own type, so callers
      // can still tell the kinds apart.
      default: return error;
    }
  } catch (...) {
    return error;
  }
}

}  // namespace varnel
