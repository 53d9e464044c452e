/*
 * Talks to the storage service over HTTP. send authenticates a JSON request with a bearer token,
 * and perform builds the request, runs it on the shared session and turns the reply's status into
 * a body or a StorageClientError. When a failure asks for new credentials, send renews them and
 * tries exactly once more. Range reads go to signed https URLs on a session of their own, and the
 * reply's status, Content-Length, Content-Range and body byte count must all match the requested
 * range before anything is returned.
 */
#include "Shared/Client/APIClient.h"

#include <curl/curl.h>

#include <limits>

#include "Shared/Base/JsonFields.h"
#include "Shared/Client/ClientText.h"
#include "Shared/Client/ContentRange.h"
#include "Shared/Records/StorageClientError.h"
#include "Shared/Records/StorageURLError.h"
#include "Shared/Support/CancellationError.h"
#include "Shared/Support/Configuration.h"
#include "Shared/Support/Text.h"
#include "Shared/Support/TransportError.h"

namespace varnel {
namespace {

// Bounds the service message taken into an error, in bytes of body or message text.
constexpr std::size_t kMessageLimit = 2048;

// The absolute URL of an API path on the base URL. Only an absolute path
// ("/api/...") is accepted: a scheme-relative "//host/..." or a full URL
// would carry the bearer token to another host.
std::optional<std::string> resolveAPIPath(const std::string& baseURL, std::string_view path) {
  // Refuses an empty path, one without a leading slash, and a scheme-relative one: "//host/x"
  // fails because its second character is also a slash.
  if (path.empty() || path.front() != '/' || (path.size() > 1 && path[1] == '/')) {
    return std::nullopt;
  }
  for (char c : path) {
    // Spaces, control characters and DEL are refused, so the URL is built only from printable
    // characters.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
  }
  CURLU* url = curl_url();
  std::optional<std::string> result;
  if (curl_url_set(url, CURLUPART_URL, baseURL.c_str(), 0) == CURLUE_OK &&
      curl_url_set(url, CURLUPART_URL, std::string(path).c_str(), 0) == CURLUE_OK) {
    char* text = nullptr;
    if (curl_url_get(url, CURLUPART_URL, &text, 0) == CURLUE_OK) result = text;
    curl_free(text);
  }
  curl_url_cleanup(url);
  return result;
}

struct SignedURLParts {
  std::string scheme, host;
  bool hasUser = false, hasPassword = false;
};

std::optional<SignedURLParts> signedURLParts(const std::string& text) {
  // libcurl reads "https:///x" as host "x"; an authority must be present.
  std::size_t authority = text.find("://");
  if (authority == std::string::npos || authority + 3 >= text.size() ||
      text[authority + 3] == '/') {
    return std::nullopt;
  }
  CURLU* url = curl_url();
  std::optional<SignedURLParts> result;
  // Any scheme is parsed here, so isReadableSignedURL, not libcurl, decides that only https
  // passes.
  if (curl_url_set(url, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    SignedURLParts parts;
    char* value = nullptr;
    if (curl_url_get(url, CURLUPART_SCHEME, &value, 0) == CURLUE_OK) parts.scheme = value;
    curl_free(value);
    value = nullptr;
    if (curl_url_get(url, CURLUPART_HOST, &value, 0) == CURLUE_OK) parts.host = value;
    curl_free(value);
    value = nullptr;
    // libcurl reports success only when the part is present, so these flags record whether the URL
    // carries a user or a password at all.
    parts.hasUser = curl_url_get(url, CURLUPART_USER, &value, 0) == CURLUE_OK;
    curl_free(value);
    value = nullptr;
    parts.hasPassword = curl_url_get(url, CURLUPART_PASSWORD, &value, 0) == CURLUE_OK;
    curl_free(value);
    result = parts;
  }
  curl_url_cleanup(url);
  return result;
}

}  // namespace

// session must not be null, because its configuration is read here for the range-read session.
APIClient::APIClient(std::string baseURL, std::shared_ptr<OAuthCredentialStore> credentials,
                     std::shared_ptr<HttpSession> session, APIClientOptions options)
    : baseURL_(std::move(baseURL)),
      credentials_(std::move(credentials)),
      session_(std::move(session)),
      options_(std::move(options)),
      rangeReadSession_(std::make_unique<HttpSession>(session_->configuration())),
      logger_("network") {}

APIClient::~APIClient() = default;

std::string APIClient::send(std::string_view path, std::string_view method,
                            std::optional<std::string> body, std::stop_token stop) {
  // This is taken outside the try, so a failure to obtain credentials propagates untouched.
  OAuthCredentials credentials = validCredentials();
  try {
    return perform(path, method, body, credentials, stop);
  } catch (const StorageClientError& e) {
    // Only a rejection asking for renewed credentials is retried; every other error is rethrown
    // unchanged.
    if (e.recovery() != StorageClientError::Recovery::renewCredentials) throw;
  }
  OAuthCredentials renewed = credentialsAfterRejection(credentials);
  // A failure of the retry propagates, a second rejection included, so a request is performed at
  // most twice.
  return perform(path, method, body, renewed, stop);
}

std::string APIClient::perform(std::string_view path, std::string_view method,
                               const std::optional<std::string>& body,
                               const OAuthCredentials& credentials, std::stop_token stop) {
  std::optional<std::string> url = resolveAPIPath(baseURL_, path);
  if (!url) throw StorageClientError::invalidResponse();

  HttpRequest request;
  request.url = *url;
  request.method = std::string(method);
  request.idleTimeout = options_.requestTimeout;
  request.maxBodyBytes = kMostReplyBytes;
  request.headers.emplace_back("Authorization", "Bearer " + credentials.accessToken);
  request.headers.emplace_back("User-Agent", userAgent());
  if (body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = body;
  }

  const auto start = std::chrono::steady_clock::now();
  HttpResponse response;
  try {
    response = session_->perform(request, stop);
  } catch (...) {
    std::exception_ptr error = std::current_exception();
    logger_.error("request_failed",
                  {LogField::pub("method", method), LogField::priv("error", describe(error))});
    // The original failure's description is logged masked before throwFromTransportFailure decides
    // what is thrown.
    StorageClientError::throwFromTransportFailure();
  }
  logger_.info("request", {LogField::pub("method", method), LogField::priv("path", path),
                           LogField::num("status", response.status),
                           LogField::num("latency_ms", client_text::millisecondsSince(start))});
  // This is checked before the status, so an oversized reply fails as invalidResponse whatever its
  // status.
  if (response.tooLarge) {
    logger_.error("reply_too_large",
                  {LogField::pub("method", method),
                   LogField::num("limit", static_cast<std::int64_t>(kMostReplyBytes))});
    throw StorageClientError::invalidResponse();
  }

  // An error body may echo what was sent; the token never leaves in a message.
  auto message = [&](std::string_view fallback) {
    return client_text::redactingSecrets(errorMessage(response.body, fallback),
                                         {credentials.accessToken});
  };
  // The order is 401, then 409, then a 2xx body. Anything else, 3xx included, becomes a server
  // error with its status, for example 404 with the body's message.
  if (response.status == 401) throw StorageClientError::unauthorized();
  if (response.status == 409) {
    throw StorageClientError::conflict(message("The remote item changed."));
  }
  if (response.status >= 200 && response.status <= 299) return std::move(response.body);
  throw StorageClientError::server(response.status, message("Unknown server error"));
}

std::string APIClient::errorMessage(std::string_view body, std::string_view fallback) {
  Json document;
  try {
    document = json_fields::parse(body);
  } catch (const DecodingError&) {
    // A body that is not JSON (a proxy's error page, say) carries no message
    // of the service: the fallback stands for it, beside the status, in the
    // error this message goes into.
  }
  // A body that failed to parse leaves document null and falls through to the raw-text branch.
  if (document.is_object()) {
    auto error = document.find("error");
    if (error != document.end() && error->is_object()) {
      auto message = error->find("message");
      if (message != error->end() && message->is_string()) {
        return client_text::prefixCharacters(message->get_ref<const std::string&>(), kMessageLimit);
      }
    }
  }
  // The body is cut at 2048 bytes. If the cut splits a multi-byte character, or the body is not
  // UTF-8 at all, fallback is returned.
  std::string_view head = body.substr(0, std::min(body.size(), kMessageLimit));
  if (text::isValidUTF8(head)) return std::string(head);
  return std::string(fallback);
}

bool APIClient::isReadableSignedURL(const std::string& url) {
  std::optional<SignedURLParts> parts = signedURLParts(url);
  // The scheme comparison ignores case, so HTTPS passes; an empty host is refused.
  return parts && text::lowercased(parts->scheme) == "https" && !parts->host.empty() &&
         !parts->hasUser && !parts->hasPassword;
}

std::string APIClient::readRange(const std::string& url, std::int64_t offset, std::int64_t length,
                                 std::stop_token stop) {
  return readRangeOfContent(url, offset, length, std::move(stop)).bytes;
}

APIClient::RangeRead APIClient::readRangeOfContent(const std::string& url, std::int64_t offset,
                                                   std::int64_t length, std::stop_token stop) {
  return readRangeOfContent(url, offset, length, std::move(stop), {});
}

APIClient::RangeRead APIClient::readRangeOfContent(const std::string& url, std::int64_t offset,
                                                   std::int64_t length, std::stop_token stop,
                                                   RangeReadCollector::BodyConsumer consume) {
  // length must be at least 1 because the Range header names an inclusive last byte. The last
  // clause refuses an offset whose last byte would pass the largest int64.
  if (offset < 0 || length < 1 || !isReadableSignedURL(url) ||
      offset > std::numeric_limits<std::int64_t>::max() - (length - 1)) {
    throw StorageClientError::invalidResponse();
  }
  // The range end is inclusive: offset 100 with length 50 gives last 149 and the header
  // bytes=100-149.
  const std::int64_t last = offset + (length - 1);
  // The signpost lives until return or throw, so its end line times the whole read, failures
  // included.
  SignpostInterval signpost(logger_, "Range Read");

  HttpRequest request;
  request.url = url;
  request.idleTimeout = options_.rangeReadTimeout;
  request.headers.emplace_back("Range",
                               "bytes=" + std::to_string(offset) + "-" + std::to_string(last));

  const auto start = std::chrono::steady_clock::now();
  // A 200 carries the content from byte 0, so it answers a range only when the range starts there.
  const auto acceptsStatus = [offset](long status) {
    return status == 206 || (status == 200 && offset == 0);
  };
  RangeReadCollector::Collected collected;
  try {
    // length is passed as the expected size; overflowed and bodyBytes are checked once the reply
    // is complete.
    collected = rangeReads_.collect(*rangeReadSession_, request, static_cast<std::size_t>(length),
                                    acceptsStatus, stop, std::move(consume));
  } catch (const TransportError& e) {
    // Cancellation surfaces as CancellationError and is not logged as a transport failure.
    if (e.transportCode() == TransportError::cancelled) throw CancellationError();
    logger_.error("range_read_failed",
                  {LogField::pub("reason", "transport"), LogField::num("offset", offset),
                   LogField::num("requested", length), LogField::priv("error", e.description())});
    StorageClientError::throwFromTransportFailure();
  }
  const long status = collected.response.status;
  if (!acceptsStatus(status)) {
    logger_.error("range_read_failed",
                  {LogField::pub("reason", "status"), LogField::num("status", status),
                   LogField::num("offset", offset), LogField::num("requested", length)});
    // The error body becomes the message only when it is valid UTF-8.
    std::string message =
        text::isValidUTF8(collected.body) ? collected.body : std::string("Range read failed.");
    throw StorageURLError(StorageClientError::server(status, std::move(message)));
  }
  std::optional<std::string> contentLength = collected.response.header("Content-Length");
  // A Content-Length that is present must equal length; a missing one matters only for a 200,
  // below.
  if (contentLength && parseDecimalHeaderValue(*contentLength) != length) {
    logger_.error("range_read_failed",
                  {LogField::pub("reason", "content_length"), LogField::num("offset", offset),
                   LogField::num("requested", length), LogField::pub("served", *contentLength)});
    throw StorageClientError::invalidResponse();
  }
  std::optional<std::int64_t> contentSize = length;
  if (status == 206) {
    std::optional<std::string> contentRange = collected.response.header("Content-Range");
    // A 206 must state exactly the requested range, and its total, which may be unknown, becomes
    // contentSize.
    if (!parseContentRange(
            contentRange ? std::optional<std::string_view>(*contentRange) : std::nullopt, offset,
            last)) {
      logger_.error("range_read_failed",
                    {LogField::pub("reason", "content_range"), LogField::num("offset", offset),
                     LogField::num("requested", length)});
      throw StorageClientError::invalidResponse();
    }
    contentSize = contentRangeTotal(*contentRange);
  } else if (!contentLength) {
    // A 200 without Content-Length is refused. With one, contentSize stays length, which is then
    // the whole content because the read began at 0.
    logger_.error("range_read_failed",
                  {LogField::pub("reason", "missing_content_length"),
                   LogField::num("offset", offset), LogField::num("requested", length)});
    throw StorageClientError::invalidResponse();
  }
  // With a consumer, body stays empty but bodyBytes still counts every byte delivered, so this
  // check holds either way.
  if (collected.overflowed || collected.bodyBytes != static_cast<std::size_t>(length)) {
    logger_.error(
        "range_read_failed",
        {LogField::pub("reason", "body_length"), LogField::num("offset", offset),
         LogField::num("requested", length), LogField::flag("overflowed", collected.overflowed)});
    throw StorageClientError::invalidResponse();
  }
  logger_.info("range_read",
               {LogField::num("offset", offset), LogField::num("requested", length),
                LogField::num("served", static_cast<std::int64_t>(collected.bodyBytes)),
                LogField::num("latency_ms", client_text::millisecondsSince(start))});
  // This is reached only after every check, so bytes handed to a consumer count only once this
  // returns.
  return RangeRead{std::move(collected.body), contentSize};
}

}  // namespace varnel
