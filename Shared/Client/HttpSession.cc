#include "Shared/Client/HttpSession.h"

#include <curl/curl.h>

#include <array>
#include <cstdio>
#include <deque>
#include <mutex>
#include <stdexcept>

#include "Shared/Base/FileUtil.h"
#include "Shared/Base/Logger.h"
#include "Shared/Support/Configuration.h"
#include "Shared/Support/TransportError.h"

namespace varnel {
namespace {

void initializeCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

TransportError::Code transportCode(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return TransportError::timedOut;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM: return TransportError::networkConnectionLost;
    case CURLE_COULDNT_CONNECT: return TransportError::cannotConnectToHost;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return TransportError::cannotFindHost;
    case CURLE_PEER_FAILED_VERIFICATION: return TransportError::serverCertificateUntrusted;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED: return TransportError::secureConnectionFailed;
    case CURLE_ABORTED_BY_CALLBACK: return TransportError::cancelled;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL: return TransportError::badURL;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING: return TransportError::badServerResponse;
    default: return TransportError::unknown;
  }
}

// The host a transfer counts against for the per-host cap.
std::string hostOf(const std::string& url) {
  CURLU* u = curl_url();
  std::string host;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* h = nullptr;
    char* port = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK) host = h;
    if (curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      host.append(":").append(port);
    }
    curl_free(h);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return host;
}

constexpr auto kRateSampleSpacing = std::chrono::milliseconds(250);
constexpr long kBodySourceReadBytes = 512 * 1024;

struct Transfer {
  HttpResponse response;
  const HttpSession::BodySink* sink = nullptr;
  std::optional<std::size_t> maxBodyBytes;
  std::size_t headBytes = 0;
  std::stop_token stop;
  bool headComplete = false;
  // Idle tracking: the time any byte last moved either way.
  std::chrono::steady_clock::duration idleTimeout{};
  std::chrono::steady_clock::time_point lastMovement = std::chrono::steady_clock::now();
  curl_off_t lastDown = 0;
  curl_off_t lastUp = 0;
  // Rate tracking: the bytes received so far at earlier instants, oldest
  // first; the front is the newest sample at least one idle timeout old.
  std::deque<std::pair<std::chrono::steady_clock::time_point, curl_off_t>> moved;
  bool idleExpired = false;
  bool tooSlow = false;
  const std::function<void(std::int64_t)>* onBodySent = nullptr;
  // A body read while it is sent: where the next read starts, and what
  // ended the transfer from inside a read.
  const HttpRequest::BodySource* source = nullptr;
  std::int64_t sourceOffset = 0;
  std::exception_ptr sourceError;
};

size_t onRead(char* into, size_t size, size_t count, void* user) noexcept {
  auto* t = static_cast<Transfer*>(user);
  const std::int64_t left = t->source->size - t->sourceOffset;
  const std::size_t want = static_cast<std::size_t>(
      std::min<std::int64_t>(left, static_cast<std::int64_t>(size * count)));
  if (want == 0) return 0;
  try {
    const std::size_t got = t->source->read(into, want, t->sourceOffset);
    if (got == 0 || got > want) throw std::logic_error("a request body read gave no bytes");
    t->sourceOffset += static_cast<std::int64_t>(got);
    return got;
  } catch (...) {
    t->sourceError = std::current_exception();
    return CURL_READFUNC_ABORT;
  }
}

// A connection that died before the reply makes libcurl send the body again
// on a new one: it rewinds to the start.
int onSeek(void* user, curl_off_t offset, int origin) noexcept {
  auto* t = static_cast<Transfer*>(user);
  if (origin != SEEK_SET || offset < 0 || offset > t->source->size) return CURL_SEEKFUNC_CANTSEEK;
  t->sourceOffset = static_cast<std::int64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  t->headBytes += line.size();
  if (t->headBytes > HttpSession::kMostHeadBytes) {
    t->response.tooLarge = true;
    return 0;  // makes libcurl stop with CURLE_WRITE_ERROR
  }
  if (line.substr(0, 5) == "HTTP/") {
    // A new status line (after a 1xx reply) starts a new head.
    t->response.headers.clear();
    t->headComplete = false;
    std::size_t space = line.find(' ');
    t->response.status =
        space == std::string_view::npos
            ? 0
            : std::strtol(std::string(line.substr(space + 1, 3)).c_str(), nullptr, 10);
    return size * count;
  }
  std::string_view content = trimmed(line);
  if (content.empty()) {
    t->headComplete = true;
    return size * count;
  }
  std::size_t colon = content.find(':');
  if (colon != std::string_view::npos) {
    t->response.headers.emplace_back(std::string(trimmed(content.substr(0, colon))),
                                     std::string(trimmed(content.substr(colon + 1))));
  }
  return size * count;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view bytes(data, size * count);
  if (t->sink && *t->sink) {
    if (!(*t->sink)(t->response, bytes)) {
      t->response.cutOff = true;
      return 0;  // makes libcurl stop with CURLE_WRITE_ERROR
    }
    return bytes.size();
  }
  if (t->maxBodyBytes && bytes.size() > *t->maxBodyBytes - t->response.body.size()) {
    t->response.tooLarge = true;
    return 0;
  }
  t->response.body.append(bytes);
  return bytes.size();
}

// libcurl's own low-speed check averages over several seconds, so a request
// body sent just before a silent server keeps it from firing for a while; the
// idle timeout is therefore also enforced here, from the last byte moved.
int onProgress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* t = static_cast<Transfer*>(user);
  if (t->stop.stop_requested()) return 1;
  const auto now = std::chrono::steady_clock::now();
  if (up != t->lastUp && t->onBodySent && *t->onBodySent) {
    (*t->onBodySent)(static_cast<std::int64_t>(up));
  }
  if (down != t->lastDown || up != t->lastUp) {
    t->lastDown = down;
    t->lastUp = up;
    t->lastMovement = now;
  } else if (now - t->lastMovement > t->idleTimeout) {
    t->idleExpired = true;
    return 1;
  }
  // The floor rate over the last idle timeout, counted from the first byte
  // received (a server's time to answer is the idle timeout's to judge).
  // One sample every quarter second at most; a sample is dropped once a
  // newer one is also at least a timeout old.
  if (down > 0 && (t->moved.empty() || now - t->moved.back().first >= kRateSampleSpacing)) {
    t->moved.emplace_back(now, down);
    while (t->moved.size() > 1 && now - t->moved[1].first >= t->idleTimeout) {
      t->moved.pop_front();
    }
    const auto& [since, receivedThen] = t->moved.front();
    if (now - since >= t->idleTimeout) {
      const double seconds = std::chrono::duration<double>(now - since).count();
      if (static_cast<double>(down - receivedThen) <
          seconds * static_cast<double>(HttpSession::kLowestTransferRate)) {
        t->tooSlow = true;
        return 1;
      }
    }
  }
  return 0;
}

}  // namespace

SessionConfiguration SessionConfiguration::makeDefault() {
  SessionConfiguration configuration;
  if (const auto& ca = varnel::extraCAFile()) configuration.extraCAFile = *ca;
  return configuration;
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  std::optional<std::string> found;
  for (const auto& [key, value] : headers) {
    if (equalsIgnoringCase(key, name)) found = value;
  }
  return found;
}

struct HttpSession::ShareLocks {
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<ShareLocks*>(user)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<ShareLocks*>(user)->locks[static_cast<std::size_t>(data)].unlock();
  }
};

HttpSession::HttpSession(SessionConfiguration configuration)
    : configuration_(std::move(configuration)),
      tls_(configuration_.extraCAFile, HttpRequest().idleTimeout),
      shareLocks_(std::make_unique<ShareLocks>()) {
  initializeCurlOnce();
  // Connections themselves are not shared between threads (libcurl cannot do
  // that safely); each pooled handle keeps its own, and the pool is the
  // session's connection cache. DNS answers and TLS sessions are shared.
  share_ = curl_share_init();
  curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &ShareLocks::lock);
  curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &ShareLocks::unlock);
  curl_share_setopt(share_, CURLSHOPT_USERDATA, shareLocks_.get());
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

HttpSession::~HttpSession() {
  {
    MutexLock lock(mu_);
    for (CURL* handle : idle_) curl_easy_cleanup(handle);
    idle_.clear();
  }
  curl_share_cleanup(share_);
}

CURL* HttpSession::acquireHandle(const std::string& host, std::stop_token stop) {
  MutexLock lock(mu_);
  while (active_[host] >= configuration_.maxConnectionsPerHost) {
    if (stop.stop_requested()) throw TransportError(TransportError::cancelled, "cancelled");
    slotFreed_.waitUntil(mu_, std::chrono::steady_clock::now() + std::chrono::seconds(1), stop);
  }
  ++active_[host];
  if (!idle_.empty()) {
    CURL* handle = idle_.back();
    idle_.pop_back();
    return handle;
  }
  return curl_easy_init();
}

void HttpSession::releaseHandle(const std::string& host, CURL* handle) {
  // A reset handle keeps its live connections and caches; the next transfer
  // to the same host reuses them.
  curl_easy_reset(handle);
  {
    MutexLock lock(mu_);
    if (--active_[host] == 0) active_.erase(host);
    if (idle_.size() < static_cast<std::size_t>(configuration_.maxConnectionsPerHost)) {
      idle_.push_back(handle);
      handle = nullptr;
    }
  }
  slotFreed_.notifyAll();
  if (handle) curl_easy_cleanup(handle);
}

HttpResponse HttpSession::perform(const HttpRequest& request, std::stop_token stop,
                                  const BodySink& sink) {
  const std::string host = hostOf(request.url);
  CURL* handle = acquireHandle(host, stop);
  struct Release {
    HttpSession* session;
    const std::string& host;
    CURL* handle;
    curl_slist* headers = nullptr;
    ~Release() {
      curl_slist_free_all(headers);
      session->releaseHandle(host, handle);
    }
  } release{this, host, handle};

  Transfer transfer;
  transfer.sink = &sink;
  transfer.maxBodyBytes = request.maxBodyBytes;
  transfer.stop = stop;
  transfer.idleTimeout = request.idleTimeout;
  transfer.onBodySent = &request.onBodySent;
  char errorBuffer[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(handle, CURLOPT_SHARE, share_);
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  // Copied for the transfer: the handle refers to its trust store.
  const TlsPolicy tls = tls_.withIdleTimeout(request.idleTimeout);
  tls.applyTo(handle);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &onProgress);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);

  if (request.bodySource) {
    transfer.source = &*request.bodySource;
    curl_easy_setopt(handle, CURLOPT_POST, 1L);
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.bodySource->size));
    curl_easy_setopt(handle, CURLOPT_READFUNCTION, &onRead);
    curl_easy_setopt(handle, CURLOPT_READDATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_SEEKFUNCTION, &onSeek);
    curl_easy_setopt(handle, CURLOPT_SEEKDATA, &transfer);
    // Fewer, larger reads of the source than libcurl's 64 KiB default.
    curl_easy_setopt(handle, CURLOPT_UPLOAD_BUFFERSIZE, kBodySourceReadBytes);
    if (request.method != "POST") {
      curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
  } else if (request.method == "GET" && !request.body) {
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  } else {
    // libcurl reads the body during the transfer: it must point into the
    // request, which outlives it, never into a temporary.
    static const std::string kNoBody;
    const std::string* body = request.body ? &*request.body : &kNoBody;
    curl_easy_setopt(handle, CURLOPT_POST, 1L);
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body->data());
    if (request.method != "POST") {
      curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
  }

  // libcurl's own defaults (Accept, Expect, a form Content-Type on POST) are
  // removed so the request carries exactly the headers the caller gave.
  bool hasContentType = false;
  for (const auto& [name, value] : request.headers) {
    if (equalsIgnoringCase(name, "Content-Type")) hasContentType = true;
    std::string line = name;
    line.append(": ").append(value);
    release.headers = curl_slist_append(release.headers, line.c_str());
  }
  release.headers = curl_slist_append(release.headers, "Accept:");
  release.headers = curl_slist_append(release.headers, "Expect:");
  if (!hasContentType) release.headers = curl_slist_append(release.headers, "Content-Type:");
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, release.headers);

  CURLcode code = curl_easy_perform(handle);
  if (transfer.sourceError) std::rethrow_exception(transfer.sourceError);
  if (code == CURLE_OK) return std::move(transfer.response);
  if (code == CURLE_WRITE_ERROR && (transfer.response.cutOff || transfer.response.tooLarge)) {
    return std::move(transfer.response);
  }
  if (code == CURLE_ABORTED_BY_CALLBACK && stop.stop_requested()) {
    throw TransportError(TransportError::cancelled, "cancelled");
  }
  if (code == CURLE_ABORTED_BY_CALLBACK && transfer.idleExpired) {
    throw TransportError(TransportError::timedOut, "no data moved within the idle timeout");
  }
  if (code == CURLE_ABORTED_BY_CALLBACK && transfer.tooSlow) {
    throw TransportError(TransportError::timedOut,
                         "the transfer stayed below its lowest rate for the idle timeout");
  }
  std::string detail = errorBuffer[0] ? errorBuffer : curl_easy_strerror(code);
  throw TransportError(transportCode(code), detail);
}

}  // namespace varnel
