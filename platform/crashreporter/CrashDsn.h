#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace varnel {

// The connection string of the crash-report service, in the common form
//   https://<publicKey>@<host>[:<port>]/[<path>/]<projectId>
// (a ":<secret>" after the key is accepted and ignored). Reports are posted
// as JSON to https://<host>[:<port>]/[<path>/]api/<projectId>/store/ with the
// key in the "X-Sentry-Auth" header, the store protocol many crash-report
// services speak. Only HTTPS is accepted.
//
// The key is not a secret, but the string is never logged whole: log
// `host` at most.
struct CrashDsn {
  std::string publicKey;
  std::string host;  // with ":port" when given
  std::string projectId;
  std::string storeURL;

  static std::optional<CrashDsn> parse(std::string_view text);
};

}  // namespace varnel
