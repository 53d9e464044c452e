// The authorization-code grant of the stand-in: codes bound to a redirect URI
// and a PKCE S256 challenge, single-use.
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <stdexcept>
#include <utility>

#include "Shared/Base/Base64.h"
#include "tests/service/ServiceModel.h"

namespace varnel::service {
namespace {

// Hashes the verifier's bytes with SHA-256 and encodes the 32-byte digest with base64::encodeURL.
// The stored challenge must equal this string exactly for redemption to succeed.
std::string s256(const std::string& verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return base64::encodeURL(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

}  // namespace

void ServiceModel::setExpectedRedirectURI(std::string redirectURI) {
  MutexLock lock(mu_);
  expectedRedirectURI_ = std::move(redirectURI);
}

std::string ServiceModel::expectedRedirectURI() const {
  MutexLock lock(mu_);
  return expectedRedirectURI_;
}

// Draws the random bytes before taking mu_, so the lock covers only the map insert and the
// counter. If RAND_bytes fails, it throws before anything is stored or counted. The 24 random
// bytes encode to 32 base64 characters after the "ac_" prefix.
std::string ServiceModel::issueAuthorizationCode(const std::string& redirectURI,
                                                 const std::string& challenge) {
  unsigned char random[24];
  if (RAND_bytes(random, sizeof random) != 1) throw std::runtime_error("random bytes");
  std::string code = "ac_" + base64::encodeURL(std::string_view(
                                 reinterpret_cast<const char*>(random), sizeof random));
  MutexLock lock(mu_);
  authorizationCodes_[code] = AuthorizationGrant{redirectURI, challenge};
  ++codesIssued_;
  return code;
}

std::optional<TokenGrant> ServiceModel::redeemAuthorizationCode(const std::string& code,
                                                                const std::string& redirectURI,
                                                                const std::string& verifier) {
  {
    MutexLock lock(mu_);
    auto it = authorizationCodes_.find(code);
    if (it == authorizationCodes_.end()) return std::nullopt;
    // The grant is copied and erased before it is checked, so every code is single-use. A wrong
    // redirect URI or verifier still consumes the code, and a later attempt with the right values
    // returns nullopt.
    AuthorizationGrant grant = it->second;
    authorizationCodes_.erase(it);
    if (grant.redirectURI != redirectURI || grant.challenge != s256(verifier)) {
      return std::nullopt;
    }
  }
  // This runs after the inner block has released mu_, so token issuance happens without this lock
  // held.
  return issueTokens();
}

void ServiceModel::denyNextAuthorization(std::optional<std::string> description) {
  MutexLock lock(mu_);
  denial_ = std::move(description);
}

// The outer optional says whether a denial is pending, and the inner one is its description, which
// may be absent. Exchanging with nullopt makes a denial apply to one authorization only.
std::optional<std::optional<std::string>> ServiceModel::takeAuthorizationDenial() {
  MutexLock lock(mu_);
  return std::exchange(denial_, std::nullopt);
}

// Counts every code issued, whether or not it was later redeemed.
std::size_t ServiceModel::authorizationCodesIssued() const {
  MutexLock lock(mu_);
  return codesIssued_;
}

}  // namespace varnel::service
