#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "Shared/Base/Error.h"

namespace varnel {

// The one error of every service path. Immutable; safe to share.
class StorageClientError : public Error {
 public:
  enum class Kind {
    authentication,
    conflict,
    unsupported,
    server,
    offline,
    unauthorized,
    interrupted,
    invalidResponse,
  };

  // What a caller does about a failed request. The sync engine, the uploads
  // and the host application decide from this rather than from the kind and
  // the status, so a status means the same thing on every path. (A signed
  // storage URL's own refusals are not the service's and are not classified
  // here.)
  enum class Recovery {
    // Retry later, uncounted: the service was not reached or the connection
    // stalled (offline, interrupted); nothing was decided about the request.
    retryLater,
    // Retry the call with renewed credentials (unauthorized). The client does
    // so once itself; refused again, only the user signing in mends it.
    renewCredentials,
    // Retry after catching up with what the service holds now (conflict).
    reconcile,
    // Needs the user: the organization's storage is full (402).
    needsStorage,
    // Needs the user: access is refused (403).
    needsAccess,
    // What the request named is gone on the service (404).
    gone,
    // Every other status, an unreadable answer, an unsupported request or a
    // failed sign-in: a counted failure, retried later until given up.
    failed,
  };

  static StorageClientError authentication(std::string message) {
    return StorageClientError(Kind::authentication, 0, std::move(message));
  }
  static StorageClientError conflict(std::string message) {
    return StorageClientError(Kind::conflict, 0, std::move(message));
  }
  static StorageClientError unsupported(std::string message) {
    return StorageClientError(Kind::unsupported, 0, std::move(message));
  }
  static StorageClientError server(std::int64_t status, std::string message) {
    return StorageClientError(Kind::server, status, std::move(message));
  }
  static StorageClientError offline() { return StorageClientError(Kind::offline, 0, {}); }
  static StorageClientError unauthorized() { return StorageClientError(Kind::unauthorized, 0, {}); }
  static StorageClientError interrupted() { return StorageClientError(Kind::interrupted, 0, {}); }
  static StorageClientError invalidResponse() {
    return StorageClientError(Kind::invalidResponse, 0, {});
  }

  // Classifies a failed URL transfer: a timeout or a dropped connection is
  // `interrupted`; every other failure, of transport or not, is `offline`.
  static StorageClientError fromTransportFailure(const std::exception_ptr& error);
  // Throws the classification of the failure being handled, with that
  // failure nested in it, so an edge can still tell why (an untrusted
  // certificate, say) while every other catcher sees the one client error.
  // Only inside a handler.
  [[noreturn]] static void throwFromTransportFailure();

  Kind kind() const { return kind_; }
  std::int64_t status() const { return status_; }
  Recovery recovery() const;
  // The recovery of `error` when it is a client error, else nullopt.
  static std::optional<Recovery> recoveryOf(const std::exception_ptr& error);
  const std::string& message() const { return message_; }

  // The user-facing text.
  std::string errorDescription() const;
  // The diagnostic code, e.g. "server_503".
  std::string code() const;

  std::string errorDomain() const override { return "StorageClientError"; }
  std::int64_t errorCode() const override { return static_cast<std::int64_t>(kind_); }
  std::string description() const override { return errorDescription(); }

  bool operator==(const StorageClientError& other) const {
    return kind_ == other.kind_ && status_ == other.status_ && message_ == other.message_;
  }

 private:
  StorageClientError(Kind kind, std::int64_t status, std::string message)
      : kind_(kind), status_(status), message_(std::move(message)) {}

  Kind kind_;
  std::int64_t status_;
  std::string message_;
};

}  // namespace varnel
