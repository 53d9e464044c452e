#pragma once

#include <exception>
#include <filesystem>
#include <string>

namespace varnel {

// The text a failed mount is reported with: the error's own description,
// except that a service whose certificate is not trusted is named as such
// (the client error alone says only "offline"), and a refused sign-in says
// whether the user ever signed in. The client refuses a missing sign-in and an expired one alike;
// the credential file at `credentialFile` (and its sign-out marker) tells them apart.
std::string mountFailureText(const std::exception_ptr& error,
                             const std::filesystem::path& credentialFile);

}  // namespace varnel
