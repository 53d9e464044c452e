/*
 * Writes and reads the token record as JSON. Both directions take the date form from the caller,
 * so a reader must pass the form the writer used.
 */
#include "Shared/Records/OAuthCredentials.h"

namespace varnel {

Json OAuthCredentials::toJson(DateForm form) const {
  Json j = {{"accessToken", accessToken}, {"expiresAt", json_fields::encodeDate(expiresAt, form)}};
  // The refresh token key exists only when a refresh token does.
  if (refreshToken) j["refreshToken"] = *refreshToken;
  return j;
}

OAuthCredentials OAuthCredentials::fromJson(const Json& json, DateForm form) {
  using namespace json_fields;
  requireObject(json, "credentials");
  OAuthCredentials c;
  c.accessToken = requiredString(json, "accessToken");
  c.refreshToken = optionalString(json, "refreshToken");
  c.expiresAt = requiredDate(json, "expiresAt", form);
  return c;
}

}  // namespace varnel
