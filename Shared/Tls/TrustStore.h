#pragma once

#include <filesystem>
#include <memory>
#include <optional>

typedef struct x509_store_st X509_STORE;

namespace varnel {

// The certificates a TLS connection of the client trusts: the system store,
// plus an extra CA file when one is named (the stand-in's test CA). Parsing
// the system bundle costs milliseconds of CPU, so a store is built once per
// process for each extra CA file and shared by every session and connection;
// libcurl would otherwise parse the bundle again for each new connection.
//
// Thread-safe: shared() may be called from any thread, and OpenSSL locks a
// store that many connections verify against at once.
class TrustStore {
 public:
  ~TrustStore();
  TrustStore(const TrustStore&) = delete;
  TrustStore& operator=(const TrustStore&) = delete;

  // The process's store for `extraCAFile` (none: the system store alone),
  // built on first use. An unreadable extra CA file is logged and leaves
  // the system store alone, so TLS verification never relaxes.
  static std::shared_ptr<const TrustStore> shared(
      const std::optional<std::filesystem::path>& extraCAFile);

  // Installs this store in an OpenSSL SSL_CTX (one more reference to it).
  void installIn(void* sslContext) const;

 private:
  struct PrivateTag {};

 public:
  TrustStore(PrivateTag, const std::optional<std::filesystem::path>& extraCAFile);

 private:
  X509_STORE* store_;
};

}  // namespace varnel
