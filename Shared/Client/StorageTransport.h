#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace varnel {

// The one operation the engines need of the service: an authenticated JSON
// request. `path` begins with "/api/" and carries its query; every identifier
// in it must already be encoded (PathEncoding.h). Returns the body of a 2xx
// reply; throws StorageClientError, or the credential store's own error when
// no credentials could be had. Blocking; safe to call from any thread.
class StorageTransport {
 public:
  virtual ~StorageTransport() = default;
  virtual std::string send(std::string_view path, std::string_view method,
                           std::optional<std::string> body = std::nullopt,
                           std::stop_token stop = {}) = 0;
};

}  // namespace varnel
