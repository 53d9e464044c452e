#include "Shared/Tls/TlsPolicy.h"

#include <curl/curl.h>

#include <algorithm>
#include <utility>

namespace varnel {
namespace {

CURLcode installTrustStore(CURL*, void* sslContext, void* store) {
  static_cast<const TrustStore*>(store)->installIn(sslContext);
  return CURLE_OK;
}

// libcurl takes 0 as "no time-out": a second is the shortest there is.
long curlSeconds(std::chrono::seconds seconds) {
  return static_cast<long>(std::max<std::chrono::seconds::rep>(1, seconds.count()));
}

}  // namespace

TlsPolicy::TlsPolicy(const std::optional<std::filesystem::path>& extraCAFile,
                     std::chrono::seconds idleTimeout,
                     std::optional<std::chrono::seconds> connectTimeout)
    : trustStore_(TrustStore::shared(extraCAFile)),
      idleTimeout_(idleTimeout),
      connectTimeout_(connectTimeout) {}

TlsPolicy TlsPolicy::withIdleTimeout(std::chrono::seconds idleTimeout) const {
  TlsPolicy changed = *this;
  changed.idleTimeout_ = idleTimeout;
  return changed;
}

void TlsPolicy::applyTo(CURL* handle) const {
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  // libcurl loads no CA file of its own: every connection verifies against
  // the process's shared store, installed when its TLS context is made.
  // Parsing the system bundle for each connection would cost milliseconds.
  curl_easy_setopt(handle, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, &installTrustStore);
  curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, trustStore_.get());
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, curlSeconds(connectTimeout()));
  // A stall, not a slow link, ends the transfer.
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, curlSeconds(idleTimeout_));
}

}  // namespace varnel
