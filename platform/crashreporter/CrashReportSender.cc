/*
 * Posts one JSON report per call through a fresh libcurl easy handle and maps the result to one of
 * three outcomes. The request carries the DSN's public key in an auth header, goes to the store
 * URL without following redirects, and gets its TLS checks and timeouts from TlsPolicy. A stop
 * request is seen through the progress callback, which aborts the transfer, so `send` returns
 * retryLater and the caller keeps the report.
 */
#include "platform/crashreporter/CrashReportSender.h"

#include <curl/curl.h>

#include <chrono>
#include <memory>

#include "Shared/Base/Logger.h"
#include "Shared/Tls/TlsPolicy.h"

namespace varnel {
namespace {

const Logger& logger() {
  static const Logger* log = new Logger("crashreporter");
  return *log;
}

// A report whose connection is not made in 15 s, or whose upload moves no
// byte for 30 s, is sent again at a later start.
constexpr std::chrono::seconds kConnectTimeout{15};
constexpr std::chrono::seconds kIdleTimeout{30};

// Returning 1 makes curl abort the transfer with an error, so `send` takes the CURLE_OK-failed
// branch and returns retryLater. `stop` is the address of `send`'s own parameter, which lives
// until perform returns.
int onProgress(void* stop, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<std::stop_token*>(stop)->stop_requested() ? 1 : 0;
}

// The response body is not kept. Returning `size * n` tells curl every byte was handled; any other
// count would fail the transfer.
std::size_t discardBody(char*, std::size_t size, std::size_t n, void*) { return size * n; }

}  // namespace

CrashReportSender::CrashReportSender(CrashDsn dsn, std::optional<std::string> extraCAFile,
                                     std::string userAgent)
    : dsn_(std::move(dsn)),
      extraCAFile_(std::move(extraCAFile)),
      userAgent_(std::move(userAgent)) {}

CrashReportSender::Outcome CrashReportSender::send(const std::string& body,
                                                   std::stop_token stop) const {
  // The unique_ptr frees the handle on every return path. A failed init is treated like a network
  // failure, so the report stays queued.
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return Outcome::retryLater;
  CURL* h = curl.get();

  const std::string auth =
      "X-Sentry-Auth: Sentry sentry_version=7, sentry_client=varnel-crashreporter/1.0, "
      "sentry_key=" +
      dsn_.publicKey;
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, auth.c_str());
  // The list must stay alive until curl_easy_perform returns, because curl keeps only the pointer
  // set with CURLOPT_HTTPHEADER.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headerList(headers,
                                                                         curl_slist_free_all);

  curl_easy_setopt(h, CURLOPT_URL, dsn_.storeURL.c_str());
  // With redirects off, a 3xx answer comes back as the status and falls through to retryLater.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // An idle timeout, not a cap on the whole upload.
  const TlsPolicy tls(extraCAFile_, kIdleTimeout, kConnectTimeout);
  tls.applyTo(h);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headerList.get());
  curl_easy_setopt(h, CURLOPT_USERAGENT, userAgent_.c_str());
  // CURLOPT_POSTFIELDS does not copy, so `body` must outlive perform; the explicit size keeps curl
  // from measuring it with strlen.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discardBody);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &stop);
  // Without this, curl never calls the xferinfo callback and a stop request would go unseen until
  // a timeout.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);

  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    logger().error("crash_report_send_failed", {LogField::pub("host", dsn_.host),
                                                LogField::pub("error", curl_easy_strerror(rc))});
    return Outcome::retryLater;
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 200 && status < 300) return Outcome::sent;
  logger().error("crash_report_send_refused",
                 {LogField::pub("host", dsn_.host), LogField::num("status", status)});
  // For example, 400 or 413 give rejected and the caller deletes the file; 408, 429, 3xx and 5xx
  // give retryLater.
  if (status >= 400 && status < 500 && status != 408 && status != 429) return Outcome::rejected;
  return Outcome::retryLater;
}

}  // namespace varnel
