#pragma once

#include <cerrno>

#include "Shared/Base/Error.h"
#include "Shared/Credentials/OAuthCredentialStore.h"

namespace varnel {

// The store the host's service client gets when the shared credential file
// cannot be opened (no app-group container): it holds nothing, so every
// request of that client fails as unauthorized. Stateless.
class UnavailableCredentialStore final : public OAuthCredentialStore {
 public:
  std::optional<OAuthCredentials> load() override { return std::nullopt; }
  // Throws PosixError(EACCES).
  void save(const OAuthCredentials&) override {
    throw PosixError(EACCES, "there is no credential file to store the sign-in in");
  }
  // Runs the transform with nothing; its credentials, if any, go to save().
  std::optional<OAuthCredentials> update(const Transform& transform) override {
    std::optional<OAuthCredentials> next = transform(std::nullopt);
    if (!next) return std::nullopt;
    save(*next);
    return next;
  }
  void discard(const OAuthCredentials&) override {}
};

}  // namespace varnel
