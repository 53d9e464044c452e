#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "Shared/Base/Date.h"
#include "Shared/Base/Mutex.h"
#include "tests/service/AccountDirectory.h"
#include "tests/service/DesktopCommands.h"
#include "tests/service/DriveTree.h"
#include "tests/service/ProxyCatalogModel.h"
#include "tests/service/StoredContent.h"
#include "tests/service/UploadSessions.h"

namespace varnel::service {

struct TokenGrant {
  std::string accessToken;
  std::string refreshToken;
  std::int64_t expiresIn = 0;  // seconds
};

// A canned reply of the token endpoint, used instead of a real grant.
struct CannedReply {
  int status = 200;
  std::string body;
};

// What the stand-in knows: tokens and content versions for now; later areas
// (organizations, Drives, nodes, the change feed, uploads) add theirs here.
// Every operation is thread-safe.
class ServiceModel {
 public:
  ServiceModel();

  // Tokens. Access tokens expire by the wall clock; refresh tokens are
  // single-use when rotation is on (the default).
  TokenGrant issueTokens();
  void setAccessTokenLifetime(std::chrono::seconds lifetime);
  void setRotateRefreshTokens(bool rotate);
  bool isAccessTokenValid(const std::string& token) const;
  void expireAccessToken(const std::string& token);
  // Redeems a refresh token; nothing when it is unknown, used or revoked.
  std::optional<TokenGrant> redeemRefreshToken(const std::string& refreshToken);
  void revokeRefreshToken(const std::string& refreshToken);

  // Token endpoint behaviour: canned replies answered in order, then real
  // grants; a delay before every answer (holding the caller's lock).
  void queueTokenReply(CannedReply reply);
  std::optional<CannedReply> takeTokenReply();
  void setTokenDelay(std::chrono::milliseconds delay);
  std::chrono::milliseconds tokenDelay() const;

  // The authorization-code grant. The authorize endpoint issues a code bound
  // to the client's redirect URI and S256 challenge; each code is redeemed at
  // most once (a failed attempt uses it up too).
  void setExpectedRedirectURI(std::string redirectURI);
  std::string expectedRedirectURI() const;
  std::string issueAuthorizationCode(const std::string& redirectURI, const std::string& challenge);
  std::optional<TokenGrant> redeemAuthorizationCode(const std::string& code,
                                                    const std::string& redirectURI,
                                                    const std::string& verifier);
  // The next authorization is refused with error=access_denied (and the
  // description, when one is given) instead of a code.
  void denyNextAuthorization(std::optional<std::string> description = std::nullopt);
  // Whether to deny the authorization under way, and with what description.
  std::optional<std::optional<std::string>> takeAuthorizationDenial();
  std::size_t authorizationCodesIssued() const;

  // Content versions served through signed read URLs.
  void putContentVersion(const std::string& versionId, std::string bytes);
  std::optional<std::string> contentVersion(const std::string& versionId) const;
  // The same without a copy, for large versions read in many ranges.
  std::shared_ptr<const std::string> sharedContentVersion(const std::string& versionId) const;
  // A version whose bytes are computed from their offsets (generatedByte)
  // as they are served, so one of gigabytes holds no memory. contentVersion()
  // spells it out; sharedContentVersion() has none.
  void putGeneratedContentVersion(const std::string& versionId, std::int64_t size);
  std::optional<std::int64_t> generatedContentSize(const std::string& versionId) const;
  bool hasContentVersion(const std::string& versionId) const;
  // A version whose bytes lie in files (an upload's parts) or in other
  // versions; contentVersion() spells it out.
  void putStoredContentVersion(const std::string& versionId,
                               std::shared_ptr<const StoredContent> content);
  // Any version's bytes as stored content, without a copy; nothing for an
  // unknown version.
  std::shared_ptr<const StoredContent> contentView(const std::string& versionId) const;
  // The version is gone: reads, copies and checksums of it answer 404.
  void removeContentVersion(const std::string& versionId);
  static char generatedByte(std::int64_t offset) {
    return static_cast<char>((offset * 31 + offset / 4096) & 0xff);
  }
  void setReadURLLifetime(std::chrono::seconds lifetime);
  // The signed path and query of a version's content, valid until `expiresAt`.
  std::string signedContentPath(const std::string& versionId, Date* expiresAt) const;
  // The same with a lifetime of its own (proxy URLs expire sooner).
  std::string signedContentPath(const std::string& versionId, std::chrono::seconds lifetime,
                                Date* expiresAt) const;
  bool verifyContentSignature(const std::string& versionId, const std::string& expires,
                              const std::string& signature) const;

  // The account's profile and the organizations it lists.
  AccountDirectory& accountDirectory() { return accountDirectory_; }
  // Organizations, Drives, their trees and change feeds.
  DriveTree& driveTree() { return driveTree_; }
  // The desktop command endpoint's state: applied commands and switches.
  DesktopCommands& commands() { return commands_; }
  // The video proxies of content versions and their scripted states.
  ProxyCatalogModel& proxies() { return proxies_; }
  // Multipart upload sessions.
  UploadSessions& uploads() { return uploads_; }

  // HMAC-SHA256 of the text under the service's secret, in hex: what signed
  // URLs carry.
  std::string sign(const std::string& text) const;

 private:
  std::string newToken(const char* prefix) const;

  mutable Mutex mu_;
  std::string secret_;
  std::map<std::string, Date> accessTokens_ GUARDED_BY(mu_);
  std::set<std::string> refreshTokens_ GUARDED_BY(mu_);
  std::chrono::seconds accessLifetime_ GUARDED_BY(mu_){3600};
  bool rotate_ GUARDED_BY(mu_) = true;
  std::deque<CannedReply> tokenReplies_ GUARDED_BY(mu_);
  std::chrono::milliseconds tokenDelay_ GUARDED_BY(mu_){0};
  struct AuthorizationGrant {
    std::string redirectURI;
    std::string challenge;
  };
  std::map<std::string, AuthorizationGrant> authorizationCodes_ GUARDED_BY(mu_);
  std::size_t codesIssued_ GUARDED_BY(mu_) = 0;
  std::string expectedRedirectURI_ GUARDED_BY(mu_) = "tarn-works://oauth/callback";
  std::optional<std::optional<std::string>> denial_ GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<const std::string>> contents_ GUARDED_BY(mu_);
  std::map<std::string, std::int64_t> generatedContents_ GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<const StoredContent>> storedContents_ GUARDED_BY(mu_);
  std::chrono::seconds readURLLifetime_ GUARDED_BY(mu_){3600};
  AccountDirectory accountDirectory_;
  DriveTree driveTree_;
  DesktopCommands commands_{driveTree_};
  ProxyCatalogModel proxies_;
  UploadSessions uploads_{*this};
};

}  // namespace varnel::service
