#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "Shared/Records/OAuthCredentials.h"

namespace varnel {

// The credentials item that earlier releases kept in the system's secret
// store, read once into the credential file and then deleted. The item is
// found by its attributes: the service name, the account "oauth" and the
// access group (the configured keychain-group suffix).
//
// The item is looked at at most once per process and service name: once a
// lookup found no item, or a deletion was attempted, read() gives nothing and
// deleteItem() does nothing for the rest of the process, whatever the object.
// So the many requests of a long-running program cost no secret-store traffic.
//
// Thread safety: the object is immutable; the once-flag is process-wide and
// guarded. Callers serialize read and delete through the credential file lock.
class LegacyKeychainStore {
 public:
  using Attributes = std::map<std::string, std::string>;

  // Where the item lives. The production backend is the Secret Service; tests
  // put an in-memory store in its place.
  class Backend {
   public:
    virtual ~Backend() = default;
    // The item's secret, or nothing when there is no item or no secret store
    // at all. Throws PosixError(EACCES) when an item exists but cannot be read.
    virtual std::optional<std::string> lookup(const Attributes& query) = 0;
    // Removes every matching item; none is no error. Throws PosixError(EACCES).
    virtual void remove(const Attributes& query) = 0;
  };

  // The Secret Service backend.
  explicit LegacyKeychainStore(std::string service);
  LegacyKeychainStore(std::string service, std::shared_ptr<Backend> backend);

  const std::string& service() const { return service_; }

  // The attributes that name the item. Throws PosixError(EACCES) when there is
  // no access group to look in (an empty keychain-group suffix).
  Attributes query() const;

  // The item's credentials (JSON with the date as seconds since 2001), or
  // nothing. Throws the query's error, the backend's PosixError(EACCES), or
  // DecodingError for an item that is not such JSON.
  std::optional<OAuthCredentials> read() const;

  // Deletes the item; no item is no error. Throws the query's error or the
  // backend's PosixError(EACCES).
  void deleteItem() const;

 private:
  std::string service_;
  std::shared_ptr<Backend> backend_;
};

}  // namespace varnel
