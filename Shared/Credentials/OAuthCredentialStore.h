#pragma once

#include <functional>
#include <optional>

#include "Shared/Records/OAuthCredentials.h"

namespace varnel {

// Where a client reads and renews the account's credentials. Every operation
// blocks and may throw (CredentialFileError, StorageClientError).
class OAuthCredentialStore {
 public:
  using Transform =
      std::function<std::optional<OAuthCredentials>(const std::optional<OAuthCredentials>&)>;

  virtual ~OAuthCredentialStore() = default;

  // The stored credentials, or nothing when none are stored.
  virtual std::optional<OAuthCredentials> load() = 0;
  virtual void save(const OAuthCredentials& credentials) = 0;
  // One step that no other reader or writer interleaves with: the transform
  // sees what is stored now and returns what to store (nothing leaves the
  // store unchanged). Returns what is stored when the update ends.
  virtual std::optional<OAuthCredentials> update(const Transform& transform) = 0;
  // Removes the stored credentials only while they still carry the refresh
  // token of `rejected`.
  virtual void discard(const OAuthCredentials& rejected) = 0;
};

}  // namespace varnel
