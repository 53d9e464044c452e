#include "Shared/Records/StorageClientError.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "Shared/Support/Configuration.h"
#include "Shared/Support/TransportError.h"

namespace varnel {
namespace {

TEST(StorageClientError, TextsAndCodes) {
  struct Case {
    StorageClientError error;
    std::string text;
    std::string code;
  };
  const Case cases[] = {
      {StorageClientError::authentication(""), "Sign-in failed: ", "authentication"},
      {StorageClientError::authentication("bad code"), "Sign-in failed: bad code",
       "authentication"},
      {StorageClientError::conflict("Name taken"), "Name taken", "conflict"},
      {StorageClientError::unsupported("No"), "No", "unsupported"},
      {StorageClientError::server(503, "Service busy"), "Varnel request failed (503): Service busy",
       "server_503"},
      {StorageClientError::server(-1, "x"), "Varnel request failed (-1): x", "server_-1"},
      {StorageClientError::offline(),
       appDisplayName() + " is offline. Already accepted changes will retry.", "offline"},
      {StorageClientError::unauthorized(), "Your Varnel session expired. Sign in again.",
       "unauthorized"},
      {StorageClientError::interrupted(),
       "The connection stalled or dropped. Already accepted changes will retry.", "interrupted"},
      {StorageClientError::invalidResponse(), "The storage server returned an invalid response.",
       "invalid_response"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(c.error.errorDescription(), c.text);
    EXPECT_EQ(std::string(c.error.what()), c.text);
    EXPECT_EQ(c.error.code(), c.code);
  }
}

TEST(StorageClientError, ClassifiesTransportFailures) {
  using K = StorageClientError::Kind;
  struct Case {
    std::exception_ptr error;
    K kind;
  };
  const Case cases[] = {
      {std::make_exception_ptr(TransportError(TransportError::timedOut, "t")), K::interrupted},
      {std::make_exception_ptr(TransportError(TransportError::networkConnectionLost, "l")),
       K::interrupted},
      {std::make_exception_ptr(TransportError(TransportError::notConnectedToInternet, "n")),
       K::offline},
      {std::make_exception_ptr(TransportError(TransportError::cancelled, "c")), K::offline},
      {std::make_exception_ptr(TransportError(TransportError::secureConnectionFailed, "s")),
       K::offline},
      {std::make_exception_ptr(std::runtime_error("not a transfer")), K::offline},
      {std::make_exception_ptr(StorageClientError::conflict("passes nothing through")), K::offline},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StorageClientError::fromTransportFailure(c.error).kind(), c.kind);
  }
}

}  // namespace
}  // namespace varnel
