#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <filesystem>
#include <memory>

namespace varnel::service {

// A certificate authority and a server certificate for 127.0.0.1 and
// "localhost", made fresh for each service. The CA certificate is written to
// `caFile` so a client can trust it as an extra CA; nothing is ever added to
// the system store.
class TestCertificates {
 public:
  // Writes "ca.pem" into `folder`. Throws std::runtime_error.
  static TestCertificates generate(const std::filesystem::path& folder);

  X509* serverCertificate() const { return serverCert_.get(); }
  EVP_PKEY* serverKey() const { return serverKey_.get(); }
  const std::filesystem::path& caFile() const { return caFile_; }

 private:
  struct FreeX509 {
    void operator()(X509* x) const { X509_free(x); }
  };
  struct FreeKey {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  };

  std::unique_ptr<X509, FreeX509> caCert_;
  std::unique_ptr<EVP_PKEY, FreeKey> caKey_;
  std::unique_ptr<X509, FreeX509> serverCert_;
  std::unique_ptr<EVP_PKEY, FreeKey> serverKey_;
  std::filesystem::path caFile_;
};

}  // namespace varnel::service
