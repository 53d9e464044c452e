/*
 * Pins the storage client's error type: each kind's message and short code, how transport failures
 * map to kinds, and which recovery each kind and HTTP status calls for. recoveryOf reads a stored
 * exception pointer and must agree with recovery(). Anything that is not a client error gives no
 * recovery at all.
 */
#include "Shared/Records/StorageClientError.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <stdexcept>

#include "Shared/Support/Configuration.h"
#include "Shared/Support/TransportError.h"

namespace varnel {
namespace {

// what() returns the same text as errorDescription. A server error's code is "server_" followed by
// the status as given, even -1. An empty sign-in detail keeps the prefix and its trailing space.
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

// Only a timeout and a lost connection count as interrupted. Every other failure is classified as
// offline rather than passed through, including exceptions that are not transport errors and even
// an existing client error.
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

// Every kind, and every status a caller tells apart, against what a caller
// does about it: the sync engine's push and pull, the uploads and the host
// all act on this and nothing else.
TEST(StorageClientError, RecoveryOfEveryKindAndStatus) {
  using R = StorageClientError::Recovery;
  struct Case {
    StorageClientError error;
    R recovery;
  };
  // Only 402, 403 and 404 map to a recovery of their own. Every other status, 0 included, maps to
  // failed, as do sign-in, unsupported and invalid-response errors.
  const Case cases[] = {
      {StorageClientError::offline(), R::retryLater},
      {StorageClientError::interrupted(), R::retryLater},
      {StorageClientError::unauthorized(), R::renewCredentials},
      {StorageClientError::conflict("The remote item changed."), R::reconcile},
      {StorageClientError::server(402, "full"), R::needsStorage},
      {StorageClientError::server(403, "no"), R::needsAccess},
      {StorageClientError::server(404, "gone"), R::gone},
      // Statuses with a meaning of their own at one call only (a refused
      // checksum, a refused signed URL) are no recovery of their own here.
      {StorageClientError::server(400, "bad"), R::failed},
      {StorageClientError::server(401, "signed URL"), R::failed},
      {StorageClientError::server(409, "as a status"), R::failed},
      {StorageClientError::server(429, "slow down"), R::failed},
      {StorageClientError::server(500, "broken"), R::failed},
      {StorageClientError::server(503, "busy"), R::failed},
      {StorageClientError::server(0, "none"), R::failed},
      {StorageClientError::authentication("bad code"), R::failed},
      {StorageClientError::unsupported("No"), R::failed},
      {StorageClientError::invalidResponse(), R::failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error.code());
    EXPECT_EQ(c.error.recovery(), c.recovery);
    // recoveryOf must find the error inside the stored exception and give the same answer as the
    // direct call.
    EXPECT_EQ(StorageClientError::recoveryOf(std::make_exception_ptr(c.error)), c.recovery);
  }
}

// A null pointer, a plain runtime error and a POSIX error all give nullopt, so a caller can tell a
// client error from anything else.
TEST(StorageClientError, RecoveryOfOtherErrorsIsNone) {
  EXPECT_EQ(StorageClientError::recoveryOf(nullptr), std::nullopt);
  EXPECT_EQ(StorageClientError::recoveryOf(std::make_exception_ptr(std::runtime_error("x"))),
            std::nullopt);
  EXPECT_EQ(StorageClientError::recoveryOf(std::make_exception_ptr(PosixError(EIO))), std::nullopt);
  // A classified transport failure keeps its cause nested and is still a
  // client error to every catcher.
  std::exception_ptr classified;
  try {
    try {
      throw TransportError(TransportError::timedOut, "t");
    } catch (...) {
      // Called inside the catch, it classifies the transport error in flight and throws the
      // result. The outer catch captures that, and a timeout comes out as retryLater by way of
      // interrupted.
      StorageClientError::throwFromTransportFailure();
    }
  } catch (...) {
    classified = std::current_exception();
  }
  EXPECT_EQ(StorageClientError::recoveryOf(classified), StorageClientError::Recovery::retryLater);
}

}  // namespace
}  // namespace varnel
