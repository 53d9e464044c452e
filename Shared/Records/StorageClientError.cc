/*
 * Classifies and presents the client error. Transport failures are rethrown and sorted into
 * interrupted or offline. recovery maps each kind, and for server errors the HTTP status, to what
 * callers do. errorDescription gives the user text and code gives the diagnostic code. recoveryOf
 * lets a holder of an exception_ptr get a recovery without knowing the exception's type.
 */
#include "Shared/Records/StorageClientError.h"

#include <exception>

#include "Shared/Support/Configuration.h"
#include "Shared/Support/TransportError.h"

namespace varnel {

StorageClientError StorageClientError::fromTransportFailure(const std::exception_ptr& error) {
  try {
    // A null pointer skips the rethrow and ends as offline.
    if (error) std::rethrow_exception(error);
  } catch (const TransportError& e) {
    // Only a timeout or a lost connection counts as interrupted; every other transport code is
    // offline.
    if (e.transportCode() == TransportError::timedOut ||
        e.transportCode() == TransportError::networkConnectionLost) {
      return interrupted();
    }
    return offline();
  } catch (...) {
    return offline();
  }
  return offline();
}

void StorageClientError::throwFromTransportFailure() {
  // The thrown object derives from both StorageClientError and std::nested_exception, so catching
  // StorageClientError still matches it.
  std::throw_with_nested(fromTransportFailure(std::current_exception()));
}

StorageClientError::Recovery StorageClientError::recovery() const {
  constexpr std::int64_t kStorageFull = 402;
  constexpr std::int64_t kForbidden = 403;
  constexpr std::int64_t kNotFound = 404;
  switch (kind_) {
    case Kind::offline:
    case Kind::interrupted: return Recovery::retryLater;
    case Kind::unauthorized: return Recovery::renewCredentials;
    case Kind::conflict: return Recovery::reconcile;
    case Kind::server:
      // Example: server(402, ...) gives needsStorage, while server(503, ...) falls through to
      // failed.
      if (status_ == kStorageFull) return Recovery::needsStorage;
      if (status_ == kForbidden) return Recovery::needsAccess;
      if (status_ == kNotFound) return Recovery::gone;
      return Recovery::failed;
    case Kind::authentication:
    case Kind::unsupported:
    case Kind::invalidResponse: return Recovery::failed;
  }
  return Recovery::failed;
}

std::optional<StorageClientError::Recovery> StorageClientError::recoveryOf(
    const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const StorageClientError& e) {
    // A nested error from throwFromTransportFailure is caught here as well, because its thrown
    // type derives from StorageClientError.
    return e.recovery();
  } catch (...) {
    return std::nullopt;
  }
  return std::nullopt;
}

std::string StorageClientError::errorDescription() const {
  switch (kind_) {
    case Kind::authentication: return "Sign-in failed: " + message_;
    case Kind::conflict: return message_;
    case Kind::unsupported: return message_;
    case Kind::server:
      // Example: server(503, "busy") reads "Varnel request failed (503): busy".
      return "Varnel request failed (" + std::to_string(status_) + "): " + message_;
    case Kind::offline:
      return appDisplayName() + " is offline. Already accepted changes will retry.";
    case Kind::unauthorized: return "Your Varnel session expired. Sign in again.";
    case Kind::interrupted:
      return "The connection stalled or dropped. Already accepted changes will retry.";
    case Kind::invalidResponse: return "The storage server returned an invalid response.";
  }
  return {};
}

std::string StorageClientError::code() const {
  switch (kind_) {
    case Kind::authentication: return "authentication";
    case Kind::conflict: return "conflict";
    case Kind::unsupported: return "unsupported";
    // The status is appended to the code, e.g. "server_404".
    case Kind::server: return "server_" + std::to_string(status_);
    case Kind::offline: return "offline";
    case Kind::unauthorized: return "unauthorized";
    case Kind::interrupted: return "interrupted";
    case Kind::invalidResponse: return "invalid_response";
  }
  return {};
}

}  // namespace varnel
