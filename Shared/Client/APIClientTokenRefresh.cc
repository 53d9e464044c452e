// The token-refresh half of APIClient: when stored credentials can be used,
// the single-flight refresh of one client, and the refresh-token grant.
#include <exception>

#include "Shared/Base/Error.h"
#include "Shared/Base/JsonFields.h"
#include "Shared/Client/APIClient.h"
#include "Shared/Client/ClientText.h"
#include "Shared/Client/PathEncoding.h"
#include "Shared/Records/StorageClientError.h"
#include "Shared/Support/Configuration.h"
#include "Shared/Support/SyncPoint.h"

namespace varnel {
namespace {

constexpr char kTokenPath[] = "/api/auth/oauth2/token";
constexpr char kClientId[] = "tarn-works-desktop";
// The most user-perceived characters kept from a service's error text before secrets are redacted
// and it is thrown as a server error.
constexpr std::size_t kRefreshMessageLimit = 2048;

// The service declared the stored refresh token invalid. Raised inside the
// store's locked update so that nothing is written, caught by refresh().
struct RefreshGrantRejected {
  OAuthCredentials credentials;
};

std::string withoutTrailingSlash(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

// One refresh in flight for this client; everyone who needs renewal waits
// for its outcome.
struct APIClient::RefreshTask {
  Mutex mu;
  CondVar finished;
  // Set once by the caller that ran the refresh, together with result or error; joiners wait on
  // finished until it is true.
  bool done GUARDED_BY(mu) = false;
  std::optional<OAuthCredentials> result GUARDED_BY(mu);
  std::exception_ptr error GUARDED_BY(mu);
};

OAuthCredentials APIClient::validCredentials() {
  std::optional<OAuthCredentials> stored = credentials_->load();
  if (!stored) throw StorageClientError::unauthorized();
  // Stored credentials are used only with more than 60 seconds left before expiresAt; with 30
  // left, or past expiry, this client's shared refresh runs instead.
  if (stored->expiresAt.secondsSince(options_.clock()) > 60) return *stored;
  return sharedRefresh(*stored);
}

OAuthCredentials APIClient::credentialsAfterRejection(const OAuthCredentials& rejected) {
  std::optional<OAuthCredentials> stored = credentials_->load();
  // Credentials with a different, unexpired access token were stored after the refused request
  // went out, so they are tried instead of refreshing.
  if (stored && stored->accessToken != rejected.accessToken &&
      stored->expiresAt > options_.clock()) {
    return *stored;  // another client renewed them meanwhile
  }
  return sharedRefresh(rejected);
}

// The first caller to find no task creates one and runs refresh() itself; callers arriving before
// it finishes share that task and wait, and all of them, the runner included, return its
// credentials or rethrow its exception.
OAuthCredentials APIClient::sharedRefresh(const OAuthCredentials& stale) {
  std::shared_ptr<RefreshTask> task;
  bool started = false;
  {
    MutexLock lock(mu_);
    if (!refreshTask_) {
      refreshTask_ = std::make_shared<RefreshTask>();
      started = true;
    }
    task = refreshTask_;
  }
  if (started) {
    // The refresh runs to its end even if the caller gives up: nothing here
    // watches a stop token, so joiners always get an outcome.
    std::optional<OAuthCredentials> result;
    std::exception_ptr error;
    try {
      result = refresh(stale);
    } catch (...) {
      error = std::current_exception();
    }
    {
      MutexLock lock(mu_);
      // Cleared before the outcome is published, so a caller arriving from here on starts a new
      // refresh instead of joining this finished one.
      refreshTask_.reset();
    }
    {
      MutexLock lock(task->mu);
      task->done = true;
      task->result = std::move(result);
      task->error = error;
    }
    task->finished.notifyAll();
  }
  TEST_SYNC_POINT("APIClient::WaitingForRefresh");
  MutexLock lock(task->mu);
  while (!task->done) task->finished.wait(task->mu);
  if (task->error) std::rethrow_exception(task->error);
  return *task->result;
}

// The check of the current copy and the token request both run inside the store's update; a
// RefreshGrantRejected escaping it leaves the store unwritten, and the rejected credentials are
// then discarded.
OAuthCredentials APIClient::refresh(const OAuthCredentials& stale) {
  std::optional<OAuthCredentials> updated;
  try {
    updated = credentials_->update(
        [&](const std::optional<OAuthCredentials>& current) -> std::optional<OAuthCredentials> {
          if (!current) throw StorageClientError::unauthorized();
          // The stale access token still stored, or an expired one, means no other client has
          // renewed yet.
          if (current->accessToken == stale.accessToken ||
              !(current->expiresAt > options_.clock())) {
            return requestTokenRefresh(*current);
          }
          return current;  // another client stored fresh credentials: reuse them
        });
  } catch (const RefreshGrantRejected& rejected) {
    // The caller gets unauthorized whether or not the discard succeeds; the flag only goes into
    // the log line.
    bool discarded = true;
    try {
      credentials_->discard(rejected.credentials);
    } catch (...) {
      // The outcome is the same: this client has no usable credentials.
      discarded = false;
      logger_.dropped(LogLevel::error, "oauth_rejected_credentials_discard_failed");
    }
    logger_.error("oauth_refresh_rejected", {LogField::flag("credentials_discarded", discarded)});
    throw StorageClientError::unauthorized();
  }
  if (!updated) throw StorageClientError::unauthorized();
  return *updated;
}

// Sends the refresh-token grant as a form POST and maps the reply: 200 gives new credentials, 400
// invalid_grant gives RefreshGrantRejected, client and auth refusals give unauthorized, anything
// else a server error carrying the status.
OAuthCredentials APIClient::requestTokenRefresh(const OAuthCredentials& current) {
  if (!current.refreshToken) throw StorageClientError::unauthorized();
  const std::string& refreshToken = *current.refreshToken;

  HttpRequest request;
  request.url = withoutTrailingSlash(baseURL_) + kTokenPath;
  request.method = "POST";
  request.idleTimeout = options_.tokenRequestTimeout;
  request.maxBodyBytes = kMostReplyBytes;
  request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  request.headers.emplace_back("User-Agent", userAgent());
  request.body = std::string("grant_type=refresh_token&client_id=") + kClientId +
                 "&refresh_token=" + percentEncode(refreshToken) +
                 "&resource=" + percentEncode(baseURL_);

  TEST_SYNC_POINT("APIClient::TokenRequest");
  HttpResponse response;
  try {
    response = session_->perform(request);
  } catch (...) {
    StorageClientError::throwFromTransportFailure();
  }
  if (response.tooLarge) throw StorageClientError::invalidResponse();

  if (response.status == 200) {
    Json document = json_fields::parse(response.body);  // throws DecodingError
    if (!document.is_object()) throw StorageClientError::invalidResponse();
    auto access = document.find("access_token");
    auto expiresIn = document.find("expires_in");
    if (access == document.end() || !access->is_string() || expiresIn == document.end() ||
        !expiresIn->is_number()) {
      throw StorageClientError::invalidResponse();
    }
    OAuthCredentials renewed;
    renewed.accessToken = access->get<std::string>();
    // A missing or non-string refresh_token keeps the old refresh token; only a new string value
    // replaces it.
    renewed.refreshToken = current.refreshToken;
    auto newRefresh = document.find("refresh_token");
    if (newRefresh != document.end() && newRefresh->is_string()) {
      renewed.refreshToken = newRefresh->get<std::string>();
    }
    // expires_in counts seconds from now, so a reply of 3600 at time T gives an expiry of T plus
    // one hour.
    renewed.expiresAt = options_.clock().adding(expiresIn->get<double>());
    logger_.info("oauth_refresh_succeeded");
    return renewed;
  }

  Json document;
  try {
    document = json_fields::parse(response.body);
  } catch (const DecodingError&) {
    // A refusal without a JSON body names no OAuth error: the status alone
    // decides below, and the thrown error carries it.
  }
  std::optional<std::string> code;
  std::optional<std::string> description;
  if (document.is_object()) {
    auto error = document.find("error");
    if (error != document.end() && error->is_string()) code = error->get<std::string>();
    auto text = document.find("error_description");
    if (text != document.end() && text->is_string()) description = text->get<std::string>();
  }
  // invalid_grant means the stored refresh token itself is refused: this exception lets refresh()
  // discard those credentials.
  if (response.status == 400 && code == "invalid_grant") throw RefreshGrantRejected{current};
  if (response.status == 401 || response.status == 403 ||
      (response.status == 400 && (code == "invalid_client" || code == "unauthorized_client"))) {
    throw StorageClientError::unauthorized();
  }
  // Prefers error_description, then the error code, then text taken from the body with a default;
  // {"error":"temporarily_unavailable"} with no description gives "temporarily_unavailable".
  std::string message = description ? *description
                        : code      ? *code
                                    : errorMessage(response.body, "Token refresh failed.");
  message = client_text::prefixCharacters(message, kRefreshMessageLimit);
  throw StorageClientError::server(
      response.status,
      client_text::redactingSecrets(std::move(message), {refreshToken, current.accessToken}));
}

}  // namespace varnel
