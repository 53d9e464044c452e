#pragma once

// The HTTP layer of the client: libcurl behind the few operations the client
// needs. One session per client stands for a URL session: it owns the
// client's connection cache (a pool of reusable easy handles, each keeping
// its live connections, plus a DNS and TLS-session cache they share) and caps
// concurrent transfers per host.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Shared/Base/Mutex.h"
#include "Shared/Tls/TlsPolicy.h"

typedef void CURL;
typedef void CURLSH;

namespace varnel {

struct SessionConfiguration {
  int maxConnectionsPerHost = 40;
  // Trusted in addition to the system store (a test CA); TLS verification is
  // never turned off.
  std::optional<std::filesystem::path> extraCAFile;

  // 40 connections per host and the bundle's extra CA file.
  static SessionConfiguration makeDefault();
};

struct HttpRequest {
  std::string url;
  std::string method = "GET";
  // Sent exactly; the session adds no header of its own beyond Host (and the
  // framing headers of a body).
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  // A body read piece by piece while it is sent, in place of `body`, so a
  // large one is never held whole: `size` bytes, `read` filling `into` with
  // up to `length` of them from `offset` and returning how many (at least
  // one). The transfer may read a range again after a rewind. What `read`
  // throws ends the transfer and comes out of perform() unchanged. Called on
  // the performing thread.
  struct BodySource {
    std::int64_t size = 0;
    std::function<std::size_t(char* into, std::size_t length, std::int64_t offset)> read;
  };
  std::optional<BodySource> bodySource;
  // An idle timeout: connecting, or a transfer moving no byte, for this long
  // fails with timedOut, and so does one moving fewer bytes than
  // kLowestTransferRate a second over this long (a server trickling bytes is
  // as good as idle). A long transfer that keeps moving is never cut.
  std::chrono::seconds idleTimeout{60};
  // Without a body sink: a body growing past this many bytes stops the
  // transfer and the response comes back with tooLarge set.
  std::optional<std::size_t> maxBodyBytes;
  // Called with the bytes of the request body sent so far, whenever that
  // count changes, on the performing thread. Must not throw.
  std::function<void(std::int64_t sent)> onBodySent;
};

struct HttpResponse {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The body sink stopped the transfer; `body` is then empty and the sink
  // holds what was kept.
  bool cutOff = false;
  // The body or the head passed its limit; the transfer was stopped there.
  bool tooLarge = false;

  // The last header of that name (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

// Thread-safe: any number of threads may perform requests at once.
class HttpSession {
 public:
  // The floor of a transfer's rate, in bytes a second, averaged over the
  // request's idle timeout. Far below any usable link (a 1 MiB block at this
  // rate takes over 17 minutes), far above a server that trickles bytes to
  // hold a reader.
  static constexpr std::int64_t kLowestTransferRate = 1024;
  // A reply head larger than this is refused as a hostile one.
  static constexpr std::size_t kMostHeadBytes = 1 << 20;

  // Called with each piece of the body as it arrives; `head` holds the status
  // and headers. Returning false stops the transfer at once.
  using BodySink = std::function<bool(const HttpResponse& head, std::string_view bytes)>;

  explicit HttpSession(SessionConfiguration configuration = SessionConfiguration::makeDefault());
  ~HttpSession();
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

  const SessionConfiguration& configuration() const { return configuration_; }

  // Performs one request without following redirects and returns the reply
  // of any status. Throws TransportError for transport failures and
  // TransportError::cancelled when `stop` is requested.
  HttpResponse perform(const HttpRequest& request, std::stop_token stop = {},
                       const BodySink& sink = {});

 private:
  struct ShareLocks;

  CURL* acquireHandle(const std::string& host, std::stop_token stop);
  void releaseHandle(const std::string& host, CURL* handle);

  const SessionConfiguration configuration_;
  // With the default idle time-out; each request applies its own.
  const TlsPolicy tls_;
  CURLSH* share_;
  std::unique_ptr<ShareLocks> shareLocks_;

  Mutex mu_;
  CondVar slotFreed_;
  std::vector<CURL*> idle_ GUARDED_BY(mu_);
  std::map<std::string, int> active_ GUARDED_BY(mu_);
};

}  // namespace varnel
