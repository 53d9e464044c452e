#pragma once

#include <filesystem>
#include <string>

#include "platform/updates/UpdateItem.h"

namespace varnel {

// Checks a downloaded archive against its feed entry before anything in it
// is extracted: the exact size, the SHA-256 and the Ed25519 signature made
// with the release key. The public key is the base64 of the raw 32-byte key.
class UpdateArchiveVerifier {
 public:
  // Throws UpdateError(validationFailed) when the key itself is malformed.
  explicit UpdateArchiveVerifier(const std::string& publicEDKey);

  // Throws UpdateError(validationFailed) naming the check that failed.
  void verify(const std::filesystem::path& archive, const UpdateItem& item) const;

 private:
  std::string publicKey_;  // 32 raw bytes
};

}  // namespace varnel
