#include "Varnel_Extension/Volume/MountFailureText.h"

#include <sys/stat.h>

#include "Shared/Records/StorageClientError.h"
#include "Shared/Support/Error.h"

namespace varnel {

namespace {

bool pathExists(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool isRefusedSignIn(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const StorageClientError& e) {
    return e.kind() == StorageClientError::Kind::unauthorized;
  } catch (...) {
    return false;
  }
}

}  // namespace

std::string mountFailureText(const std::exception_ptr& error,
                             const std::filesystem::path& credentialFile) {
  if (!error || !isRefusedSignIn(error) || pathExists(credentialFile)) return describe(error);
  std::filesystem::path marker = credentialFile;
  marker += ".signed-out";
  if (pathExists(marker)) return "Not signed in: the account was signed out. Sign in again.";
  return "Not signed in: there is no saved sign-in. Sign in first.";
}

}  // namespace varnel
