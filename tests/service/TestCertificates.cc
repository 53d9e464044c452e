#include "tests/service/TestCertificates.h"

#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <stdexcept>
#include <string>

namespace varnel::service {
namespace {

void check(bool ok, const char* step) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + step + " failed");
}

EVP_PKEY* newKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  check(key != nullptr, "key generation");
  return key;
}

// The context carries both issuer and subject so "hash" and "keyid:always" can be computed.
// keyid:always reads the issuer's subject key identifier, which the CA receives. X509_add_ext adds
// a copy, so the built extension is freed here.
void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* newCertificate(const char* commonName, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey) {
  X509* cert = X509_new();
  check(cert != nullptr, "certificate");
  // Version value 2 means X.509 v3, which extensions require.
  X509_set_version(cert, 2);
  unsigned char serial[16];
  check(RAND_bytes(serial, sizeof serial) == 1, "serial");
  // Clearing the top bit keeps the 128-bit serial positive as a DER INTEGER.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
  BN_free(bn);
  // Validity runs from one hour before now to 604,800 seconds (seven days) after.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7L * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  // With no issuer, the certificate is self-signed: its issuer name is its own subject, and it is
  // signed with its own key.
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  X509* issuerCert = issuer ? issuer : cert;
  if (!issuer) {
    addExtension(cert, issuerCert, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert, issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
    addExtension(cert, issuerCert, NID_subject_key_identifier, "hash");
  } else {
    addExtension(cert, issuerCert, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert, issuerCert, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    addExtension(cert, issuerCert, NID_ext_key_usage, "serverAuth");
    addExtension(cert, issuerCert, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    addExtension(cert, issuerCert, NID_authority_key_identifier, "keyid:always");
  }
  check(X509_sign(cert, issuerKey, EVP_sha256()) > 0, "signing");
  return cert;
}

}  // namespace

// The CA is made first because the server certificate is signed with its key. If any step throws,
// the unique_ptrs free whatever was already built.
TestCertificates TestCertificates::generate(const std::filesystem::path& folder) {
  TestCertificates c;
  c.caKey_.reset(newKey());
  c.caCert_.reset(newCertificate("Varnel Test CA", c.caKey_.get(), nullptr, c.caKey_.get()));
  c.serverKey_.reset(newKey());
  c.serverCert_.reset(
      newCertificate("127.0.0.1", c.serverKey_.get(), c.caCert_.get(), c.caKey_.get()));

  c.caFile_ = folder / "ca.pem";
  FILE* file = std::fopen(c.caFile_.c_str(), "w");
  check(file != nullptr, "opening ca.pem");
  bool written = PEM_write_X509(file, c.caCert_.get()) == 1;
  // fclose runs even when the write failed, so the file is closed before either failure throws.
  check(std::fclose(file) == 0 && written, "writing ca.pem");
  return c;
}

}  // namespace varnel::service
