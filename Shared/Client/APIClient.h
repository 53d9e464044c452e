#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "Shared/Base/Date.h"
#include "Shared/Base/Logger.h"
#include "Shared/Base/Mutex.h"
#include "Shared/Client/HttpSession.h"
#include "Shared/Client/RangeReadCollector.h"
#include "Shared/Client/StorageTransport.h"
#include "Shared/Credentials/OAuthCredentialStore.h"
#include "Shared/Records/OAuthCredentials.h"

namespace varnel {

// Timeouts are idle timeouts (see HttpRequest); the clock decides token
// expiry. Tests shorten the first and fix the second.
struct APIClientOptions {
  std::chrono::seconds requestTimeout{60};
  std::chrono::seconds tokenRequestTimeout{15};
  std::chrono::seconds rangeReadTimeout{60};
  std::function<Date()> clock = [] { return Date::now(); };
};

// The service client: authenticated JSON requests with one token renewal and
// retry per request, single-flight token refresh shared with other clients
// through the credential store, and range reads of signed URLs.
//
// Thread-safe: any number of threads may call send and readRange at once; no
// lock is held while waiting on the network or the credential store. Holds
// the store and the session shared; neither is touched after destruction.
// No token or authorization header ever reaches a log line or an error text.
class APIClient : public StorageTransport {
 public:
  // The largest API or token reply accepted: far above any real reply (a
  // page of 500 nodes is well under 1 MiB), so only a hostile or broken
  // server reaches it. A larger reply fails as an invalid response.
  static constexpr std::size_t kMostReplyBytes = 32 << 20;

  // `baseURL`: scheme and host of the service's API (no path). `session`
  // serves API and token requests; range reads get a session of their own
  // made from its configuration.
  APIClient(std::string baseURL, std::shared_ptr<OAuthCredentialStore> credentials,
            std::shared_ptr<HttpSession> session, APIClientOptions options = {});
  ~APIClient() override;

  // `path` begins with "/api/" and holds its query; identifiers in it must
  // be encoded (PathEncoding.h). Returns the body of a 2xx reply. Throws
  // StorageClientError, or the credential store's error.
  std::string send(std::string_view path, std::string_view method,
                   std::optional<std::string> body = std::nullopt,
                   std::stop_token stop = {}) override;

  // Exactly `length` bytes of the signed https `url` from `offset`. Throws
  // StorageClientError, or CancellationError when `stop` fires.
  std::string readRange(const std::string& url, std::int64_t offset, std::int64_t length,
                        std::stop_token stop = {});

  // A range read with the size of the whole content as the reply told it
  // (a 206's Content-Range total, a 200's length); nothing when the reply
  // left it unknown ("*").
  struct RangeRead {
    std::string bytes;
    std::optional<std::int64_t> contentSize;
  };
  RangeRead readRangeOfContent(const std::string& url, std::int64_t offset, std::int64_t length,
                               std::stop_token stop = {});
  // The same with the body handed to `consume` piece by piece as it arrives
  // (RangeRead::bytes stays empty), so a long range is never held whole. The
  // reply is judged only at its end: bytes consumed count for nothing unless
  // this returns.
  RangeRead readRangeOfContent(const std::string& url, std::int64_t offset, std::int64_t length,
                               std::stop_token stop, RangeReadCollector::BodyConsumer consume);

  // Whether readRange accepts `url` at all: https, a host, no user or
  // password. A URL it refuses fails every read with invalidResponse.
  static bool isReadableSignedURL(const std::string& url);

  // The service's message in an error body: "error"."message" of a JSON
  // object, else the first 2048 bytes as UTF-8 text, else `fallback`.
  static std::string errorMessage(std::string_view body, std::string_view fallback);

  const std::string& baseURL() const { return baseURL_; }

  // Credentials for a first attempt: the stored ones unless they expire
  // within 60 s, else renewed.
  OAuthCredentials validCredentials();
  // Credentials for the one retry after `rejected` got a 401.
  OAuthCredentials credentialsAfterRejection(const OAuthCredentials& rejected);

 private:
  struct RefreshTask;

  std::string perform(std::string_view path, std::string_view method,
                      const std::optional<std::string>& body, const OAuthCredentials& credentials,
                      std::stop_token stop);
  OAuthCredentials sharedRefresh(const OAuthCredentials& stale);
  OAuthCredentials refresh(const OAuthCredentials& stale);
  OAuthCredentials requestTokenRefresh(const OAuthCredentials& current);

  const std::string baseURL_;
  const std::shared_ptr<OAuthCredentialStore> credentials_;
  const std::shared_ptr<HttpSession> session_;
  const APIClientOptions options_;
  RangeReadCollector rangeReads_;
  const std::unique_ptr<HttpSession> rangeReadSession_;
  const Logger logger_;

  Mutex mu_;
  std::shared_ptr<RefreshTask> refreshTask_ GUARDED_BY(mu_);
};

}  // namespace varnel
