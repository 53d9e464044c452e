/*
 * Implements the model's tokens and content versions under one mutex, signing with OpenSSL
 * HMAC-SHA256 under a random per-instance secret. Tokens are prefixed random hex; access tokens
 * map to expiry dates, and refresh tokens sit in a set. A content version lives in at most one of
 * three maps (in-memory bytes, generated size, stored pieces), because every put erases the other
 * two. Signed content paths carry a whole-second expiry and an HMAC of the version id and that
 * expiry, which verifyContentSignature recomputes.
 */
#include "tests/service/ServiceModel.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <stdexcept>

#include "Shared/Client/PathEncoding.h"

namespace varnel::service {
namespace {

std::string hex(const unsigned char* bytes, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    // Digits go high nibble first in lowercase, so byte 0xa5 becomes "a5" and the output is twice
    // the input length.
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0x0f];
  }
  return out;
}

std::string randomHex(std::size_t bytes) {
  unsigned char buffer[32];
  // The buffer holds 32 bytes, so a larger request throws, as does a failure of RAND_bytes; 16
  // bytes give 32 hex digits.
  if (bytes > sizeof buffer || RAND_bytes(buffer, static_cast<int>(bytes)) != 1) {
    throw std::runtime_error("random bytes");
  }
  return hex(buffer, bytes);
}

}  // namespace

// The secret is 64 hex characters, so only this instance's signatures verify.
ServiceModel::ServiceModel() : secret_(randomHex(32)) {}

std::string ServiceModel::newToken(const char* prefix) const { return prefix + randomHex(16); }

TokenGrant ServiceModel::issueTokens() {
  // Tokens are made before locking, since randomHex reads no model state; an access token is "at_"
  // plus 32 hex digits.
  TokenGrant grant{newToken("at_"), newToken("rt_"), 0};
  MutexLock lock(mu_);
  grant.expiresIn = accessLifetime_.count();
  // The expiry is the wall-clock time plus the lifetime at issue; changing the lifetime later
  // leaves issued tokens unchanged.
  accessTokens_[grant.accessToken] =
      Date::now().adding(static_cast<double>(accessLifetime_.count()));
  refreshTokens_.insert(grant.refreshToken);
  return grant;
}

void ServiceModel::setAccessTokenLifetime(std::chrono::seconds lifetime) {
  MutexLock lock(mu_);
  accessLifetime_ = lifetime;
}

void ServiceModel::setRotateRefreshTokens(bool rotate) {
  MutexLock lock(mu_);
  rotate_ = rotate;
}

bool ServiceModel::isAccessTokenValid(const std::string& token) const {
  MutexLock lock(mu_);
  auto it = accessTokens_.find(token);
  return it != accessTokens_.end() && it->second > Date::now();
}

void ServiceModel::expireAccessToken(const std::string& token) {
  MutexLock lock(mu_);
  // Setting the epoch makes the token invalid at once; an unknown token is added already expired.
  accessTokens_[token] = Date::fromSecondsSince1970(0);
}

std::optional<TokenGrant> ServiceModel::redeemRefreshToken(const std::string& refreshToken) {
  bool rotate;
  {
    MutexLock lock(mu_);
    if (!refreshTokens_.count(refreshToken)) return std::nullopt;
    rotate = rotate_;
    // With rotation on, the old token is erased under the same lock that found it, so of two
    // concurrent redemptions only one succeeds.
    if (rotate) refreshTokens_.erase(refreshToken);
  }
  TokenGrant grant = issueTokens();
  // issueTokens always adds a new refresh token, so without rotation that token is erased again
  // and the grant returns the redeemed one, which stays valid.
  if (!rotate) {
    MutexLock lock(mu_);
    refreshTokens_.erase(grant.refreshToken);
    grant.refreshToken = refreshToken;
  }
  return grant;
}

void ServiceModel::revokeRefreshToken(const std::string& refreshToken) {
  MutexLock lock(mu_);
  refreshTokens_.erase(refreshToken);
}

void ServiceModel::queueTokenReply(CannedReply reply) {
  MutexLock lock(mu_);
  tokenReplies_.push_back(std::move(reply));
}

std::optional<CannedReply> ServiceModel::takeTokenReply() {
  MutexLock lock(mu_);
  if (tokenReplies_.empty()) return std::nullopt;
  CannedReply reply = std::move(tokenReplies_.front());
  tokenReplies_.pop_front();
  return reply;
}

void ServiceModel::setTokenDelay(std::chrono::milliseconds delay) {
  MutexLock lock(mu_);
  tokenDelay_ = delay;
}

std::chrono::milliseconds ServiceModel::tokenDelay() const {
  MutexLock lock(mu_);
  return tokenDelay_;
}

void ServiceModel::putContentVersion(const std::string& versionId, std::string bytes) {
  MutexLock lock(mu_);
  generatedContents_.erase(versionId);
  storedContents_.erase(versionId);
  contents_[versionId] = std::make_shared<const std::string>(std::move(bytes));
}

std::optional<std::string> ServiceModel::contentVersion(const std::string& versionId) const {
  // Generated versions are spelled out byte by byte here, so a large one costs its full size in
  // memory on this path.
  if (std::optional<std::int64_t> size = generatedContentSize(versionId)) {
    std::string bytes(static_cast<std::size_t>(*size), '\0');
    for (std::int64_t i = 0; i < *size; ++i) bytes[static_cast<std::size_t>(i)] = generatedByte(i);
    return bytes;
  }
  std::shared_ptr<const std::string> content = sharedContentVersion(versionId);
  if (content) return *content;
  std::shared_ptr<const StoredContent> stored;
  {
    MutexLock lock(mu_);
    auto it = storedContents_.find(versionId);
    if (it == storedContents_.end()) return std::nullopt;
    stored = it->second;
  }
  // The lock is released before reading, and stored content is read whole from offset 0.
  return stored->bytes(0, stored->size());
}

void ServiceModel::putGeneratedContentVersion(const std::string& versionId, std::int64_t size) {
  MutexLock lock(mu_);
  contents_.erase(versionId);
  storedContents_.erase(versionId);
  generatedContents_[versionId] = size;
}

void ServiceModel::putStoredContentVersion(const std::string& versionId,
                                           std::shared_ptr<const StoredContent> content) {
  MutexLock lock(mu_);
  contents_.erase(versionId);
  generatedContents_.erase(versionId);
  storedContents_[versionId] = std::move(content);
}

std::shared_ptr<const StoredContent> ServiceModel::contentView(const std::string& versionId) const {
  MutexLock lock(mu_);
  // Stored versions are returned as they are; generated and in-memory ones get a fresh one-piece
  // StoredContent built from their size or their shared pointer.
  if (auto it = storedContents_.find(versionId); it != storedContents_.end()) return it->second;
  if (auto it = generatedContents_.find(versionId); it != generatedContents_.end()) {
    return std::make_shared<const StoredContent>(
        std::vector<StoredContent::Piece>{StoredContent::generatedPiece(0, it->second)});
  }
  if (auto it = contents_.find(versionId); it != contents_.end()) {
    return std::make_shared<const StoredContent>(
        std::vector<StoredContent::Piece>{StoredContent::memoryPiece(it->second)});
  }
  return nullptr;
}

void ServiceModel::removeContentVersion(const std::string& versionId) {
  MutexLock lock(mu_);
  contents_.erase(versionId);
  generatedContents_.erase(versionId);
  storedContents_.erase(versionId);
}

std::optional<std::int64_t> ServiceModel::generatedContentSize(const std::string& versionId) const {
  MutexLock lock(mu_);
  auto it = generatedContents_.find(versionId);
  if (it == generatedContents_.end()) return std::nullopt;
  return it->second;
}

bool ServiceModel::hasContentVersion(const std::string& versionId) const {
  MutexLock lock(mu_);
  return contents_.contains(versionId) || generatedContents_.contains(versionId) ||
         storedContents_.contains(versionId);
}

std::shared_ptr<const std::string> ServiceModel::sharedContentVersion(
    const std::string& versionId) const {
  MutexLock lock(mu_);
  auto it = contents_.find(versionId);
  if (it == contents_.end()) return nullptr;
  return it->second;
}

void ServiceModel::setReadURLLifetime(std::chrono::seconds lifetime) {
  MutexLock lock(mu_);
  readURLLifetime_ = lifetime;
}

std::string ServiceModel::sign(const std::string& text) const {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(EVP_sha256(), secret_.data(), static_cast<int>(secret_.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest, &size);
  return hex(digest, size);
}

std::string ServiceModel::signedContentPath(const std::string& versionId, Date* expiresAt) const {
  std::chrono::seconds lifetime;
  {
    MutexLock lock(mu_);
    lifetime = readURLLifetime_;
  }
  // The lifetime is copied under the lock, so the overload signs without holding it.
  return signedContentPath(versionId, lifetime, expiresAt);
}

std::string ServiceModel::signedContentPath(const std::string& versionId,
                                            std::chrono::seconds lifetime, Date* expiresAt) const {
  // Whole seconds, so the expiry survives the round trip through the URL.
  auto expires = static_cast<std::int64_t>(Date::now().secondsSince1970()) + lifetime.count();
  if (expiresAt) *expiresAt = Date::fromSecondsSince1970(static_cast<double>(expires));
  std::string expiresText = std::to_string(expires);
  // The newline keeps the id and the expiry apart in the signed text; the id is path-encoded in
  // the URL, but the signature covers it raw.
  return "/content/" + encodePathSegment(versionId) + "?expires=" + expiresText +
         "&sig=" + sign(versionId + "\n" + expiresText);
}

bool ServiceModel::verifyContentSignature(const std::string& versionId, const std::string& expires,
                                          const std::string& signature) const {
  // The signature is checked first. An expiry that stoll cannot parse throws and counts as
  // invalid, and a parsed expiry is accepted only while it is still after now.
  if (signature != sign(versionId + "\n" + expires)) return false;
  try {
    return static_cast<double>(std::stoll(expires)) > Date::now().secondsSince1970();
  } catch (...) {
    return false;
  }
}

}  // namespace varnel::service
