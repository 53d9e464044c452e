#pragma once

#include <optional>
#include <stop_token>
#include <string>

#include "platform/crashreporter/CrashDsn.h"

namespace varnel {

// Posts one report to the service over HTTPS (libcurl). Peer and host are
// always verified against the system store plus `extraCAFile` when given;
// redirects are not followed. Safe to use from one thread at a time.
class CrashReportSender {
 public:
  enum class Outcome {
    sent,        // 2xx
    rejected,    // the service will never take this report (4xx other than 408/429)
    retryLater,  // network failure, 408, 429, 5xx, or stopped
  };

  CrashReportSender(CrashDsn dsn, std::optional<std::string> extraCAFile, std::string userAgent);

  // `body` is the event's JSON. Returns early with retryLater when `stop` is
  // requested.
  Outcome send(const std::string& body, std::stop_token stop = {}) const;

  const CrashDsn& dsn() const { return dsn_; }

 private:
  CrashDsn dsn_;
  std::optional<std::string> extraCAFile_;
  std::string userAgent_;
};

}  // namespace varnel
