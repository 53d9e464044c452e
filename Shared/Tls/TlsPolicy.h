#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include "Shared/Tls/TrustStore.h"

typedef void CURL;

namespace varnel {

// How every HTTPS transfer of the programs is made, whoever makes it (the
// service client, the crash-report sender, the update downloader): https
// only, redirects included; the peer's certificate and host name verified
// against the process's shared trust store (the system's CAs plus the extra
// CA, when one is configured); and a connection that is not made, or a
// transfer that moves no byte, within its time-outs ended as stalled rather
// than left hanging. libcurl's timers use no signals, as a threaded program
// needs.
//
// Cheap to copy; immutable; thread-safe.
class TlsPolicy {
 public:
  // `extraCAFile`: trusted beside the system's CAs (the stand-in's test CA);
  // none: the system's alone. An unreadable file is logged and trusts
  // nothing more. `idleTimeout`: how long a transfer may move no byte.
  // `connectTimeout`: how long making the connection may take (the idle
  // time-out when not given).
  TlsPolicy(const std::optional<std::filesystem::path>& extraCAFile,
            std::chrono::seconds idleTimeout,
            std::optional<std::chrono::seconds> connectTimeout = std::nullopt);

  // The same policy with another idle time-out (and the connect time-out
  // following it when it was not set apart), for a transfer that needs its own.
  TlsPolicy withIdleTimeout(std::chrono::seconds idleTimeout) const;

  std::chrono::seconds idleTimeout() const { return idleTimeout_; }
  std::chrono::seconds connectTimeout() const { return connectTimeout_.value_or(idleTimeout_); }

  // Sets the protocol, verification, trust and time-out options on `handle`
  // (after a curl_easy_reset too). The handle refers to this policy's trust
  // store until its next reset: keep the policy while it is in use.
  void applyTo(CURL* handle) const;

 private:
  std::shared_ptr<const TrustStore> trustStore_;
  std::chrono::seconds idleTimeout_;
  std::optional<std::chrono::seconds> connectTimeout_;
};

}  // namespace varnel
