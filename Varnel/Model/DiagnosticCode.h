#pragma once

#include <exception>
#include <string>

namespace varnel {

// The short code of an error that the host writes into its log events:
// the StorageClientError codes ("server_503", "offline", ...),
// "credential_file_locked", "credential_file(<wrapped code>)", "decoding",
// else "<domain>:<code>" with "(<underlying code>)" when the error wraps
// another. Messages play no part. Never throws.
std::string diagnosticCode(const std::exception_ptr& error) noexcept;

}  // namespace varnel
