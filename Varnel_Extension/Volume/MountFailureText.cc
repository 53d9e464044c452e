#include "Varnel_Extension/Volume/MountFailureText.h"

#include <sys/stat.h>

#include "Shared/Base/Error.h"
#include "Shared/Records/StorageClientError.h"
#include "Shared/Support/TransportError.h"

namespace varnel {

namespace {

bool pathExists(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool isRefusedSignIn(const std::exception_ptr& error) {
  return StorageClientError::recoveryOf(error) == StorageClientError::Recovery::renewCredentials;
}

// The client error keeps the transport failure it was classified from
// nested in it; an untrusted certificate is the one cause worth naming,
// since retrying cannot mend it.
bool isUntrustedCertificate(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const StorageClientError& e) {
    const auto* nested = dynamic_cast<const std::nested_exception*>(&e);
    if (!nested || !nested->nested_ptr()) return false;
    try {
      nested->rethrow_nested();
    } catch (const TransportError& cause) {
      return cause.transportCode() == TransportError::serverCertificateUntrusted;
    } catch (...) {
      // Nothing is dropped: any other cause is no untrusted certificate.
    }
    return false;
  } catch (...) {
    return false;
  }
}

}  // namespace

std::string mountFailureText(const std::exception_ptr& error,
                             const std::filesystem::path& credentialFile) {
  if (error && isUntrustedCertificate(error)) {
    return "The service's certificate is not trusted, so the Drive cannot be reached securely. "
           "Check the system's date and any proxy that intercepts secure connections.";
  }
  if (!error || !isRefusedSignIn(error) || pathExists(credentialFile)) return describe(error);
  std::filesystem::path marker = credentialFile;
  marker += ".signed-out";
  if (pathExists(marker)) return "Not signed in: the account was signed out. Sign in again.";
  return "Not signed in: there is no saved sign-in. Sign in first.";
}

}  // namespace varnel
