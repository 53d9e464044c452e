#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>

#include "Shared/Base/Mutex.h"
#include "Shared/Client/HttpSession.h"

namespace varnel {

// Collects the bodies of range-read replies while they arrive, capped: an
// accepted reply keeps at most `bodyLimit` bytes, any other at most 2048; the
// transfer is stopped as soon as a cap is passed instead of reading the rest.
// Thread-safe; one per client.
class RangeReadCollector {
 public:
  static constexpr std::size_t kRefusedBodyLimit = 2048;
  static constexpr std::size_t kLargestReservation = 64u << 20;

  struct Collected {
    HttpResponse response;  // status and headers; the body is in `body`
    std::string body;
    bool overflowed = false;  // an accepted reply sent more than bodyLimit bytes
  };

  // Runs the transfer on the calling thread and returns what was kept.
  // Throws the transfer's TransportError (cancelled when `stop` fires).
  Collected collect(HttpSession& session, const HttpRequest& request, std::size_t bodyLimit,
                    std::function<bool(long status)> acceptsStatus, std::stop_token stop);

  // Transfers registered and not yet completed.
  std::size_t transfersInFlight() const;

 private:
  struct Collection {
    std::size_t bodyLimit;
    std::function<bool(long)> acceptsStatus;
    std::string body;
    bool cutOff = false;
    bool overflowed = false;
  };

  bool receive(std::uint64_t id, const HttpResponse& head, std::string_view bytes);

  mutable Mutex lock_;
  std::map<std::uint64_t, std::shared_ptr<Collection>> collections_ GUARDED_BY(lock_);
  std::uint64_t nextId_ GUARDED_BY(lock_) = 1;
};

}  // namespace varnel
