#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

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

  // Takes an accepted reply's body piece by piece, on the transfer's thread.
  using BodyConsumer = std::function<void(std::string_view)>;

  struct Collected {
    HttpResponse response;      // status and headers; the body is in `body`
    std::string body;           // empty for an accepted body given to a consumer
    std::size_t bodyBytes = 0;  // of the accepted body, kept or consumed
    bool overflowed = false;    // an accepted reply sent more than bodyLimit bytes
  };

  // Runs the transfer on the calling thread and returns what was kept.
  // With `consume`, an accepted body goes to it as it arrives (up to the cap)
  // instead of into `body`, and nothing is reserved for it.
  // Throws the transfer's TransportError (cancelled when `stop` fires).
  Collected collect(HttpSession& session, const HttpRequest& request, std::size_t bodyLimit,
                    std::function<bool(long status)> acceptsStatus, std::stop_token stop,
                    BodyConsumer consume = {});

  // Transfers registered and not yet completed.
  std::size_t transfersInFlight() const;

 private:
  struct Collection {
    std::size_t bodyLimit;
    std::function<bool(long)> acceptsStatus;
    BodyConsumer consume;
    std::string body;
    std::size_t consumed = 0;
    bool cutOff = false;
    bool overflowed = false;
  };

  bool receive(std::uint64_t id, const HttpResponse& head, std::string_view bytes);
  // Appends to the collected body, within its cap.
  bool keep(Collection& c, const HttpResponse& head, std::string_view bytes) REQUIRES(lock_);

  mutable Mutex lock_;
  std::map<std::uint64_t, std::shared_ptr<Collection>> collections_ GUARDED_BY(lock_);
  std::uint64_t nextId_ GUARDED_BY(lock_) = 1;
};

}  // namespace varnel
