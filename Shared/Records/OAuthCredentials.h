#pragma once

#include <optional>
#include <string>

#include "Shared/Base/Date.h"
#include "Shared/Base/JsonFields.h"

namespace varnel {

// The account's tokens. Never logged; the credential file stores them in a
// document of its own, this JSON form is only the legacy keychain item's.
struct OAuthCredentials {
  std::string accessToken;
  std::optional<std::string> refreshToken;
  Date expiresAt;

  Json toJson(DateForm form) const;
  static OAuthCredentials fromJson(const Json& json, DateForm form);  // throws DecodingError

  bool operator==(const OAuthCredentials&) const = default;
};

}  // namespace varnel
