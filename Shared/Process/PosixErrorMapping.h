#pragma once

#include <exception>

namespace varnel {

// What the file-system layer replies for a failure: `offline` is ENETDOWN,
// `interrupted` ETIMEDOUT, `unsupported` EOPNOTSUPP; every other error comes
// back unchanged.
std::exception_ptr posixError(const std::exception_ptr& error);

}  // namespace varnel
