/*
 * Turns a caught error into its log code by rethrowing it and matching its type. An error that
 * wraps another recurses into it, so an Error of domain "X" and code 5 that wraps a
 * std::system_error with errno 2 gives "X:5(NSPOSIXErrorDomain:2)".
 */
#include "Varnel/Model/DiagnosticCode.h"

#include <nlohmann/json.hpp>
#include <system_error>

#include "Shared/Base/Error.h"
#include "Shared/Credentials/CredentialFileError.h"
#include "Shared/Records/StorageClientError.h"

namespace varnel {

std::string diagnosticCode(const std::exception_ptr& error) noexcept {
  if (!error) return "none";
  try {
    // Handlers are tried in order, so each type above Error is matched first even when it is also
    // an Error. The outer try catches what the handlers themselves throw while building the text.
    try {
      std::rethrow_exception(error);
    } catch (const StorageClientError& e) {
      return e.code();
    } catch (const CredentialFileError& e) {
      if (e.kind() == CredentialFileError::Kind::lockTimedOut) return "credential_file_locked";
      if (e.underlying()) return "credential_file(" + diagnosticCode(e.underlying()) + ")";
      return e.errorDomain() + ":" + std::to_string(e.errorCode());
    } catch (const DecodingError&) {
      return "decoding";
    } catch (const nlohmann::json::exception&) {
      return "decoding";
    } catch (const Error& e) {
      std::string code = e.errorDomain() + ":" + std::to_string(e.errorCode());
      if (e.underlying()) code += "(" + diagnosticCode(e.underlying()) + ")";
      return code;
    } catch (const std::system_error& e) {
      // File-system errors carry an errno, as the POSIX domain does.
      return "NSPOSIXErrorDomain:" + std::to_string(e.code().value());
    } catch (...) {
      return "unknown:0";
    }
  } catch (...) {
    // Building the text itself failed (out of memory).
    return "unknown:0";
  }
}

}  // namespace varnel
