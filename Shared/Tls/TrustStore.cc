#include "Shared/Tls/TrustStore.h"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>

#include <map>
#include <string>

#include "Shared/Base/Concat.h"
#include "Shared/Base/Logger.h"
#include "Shared/Base/Mutex.h"

namespace varnel {
namespace {

constexpr char kSystemCABundle[] = "/etc/ssl/certs/ca-certificates.crt";

struct Registry {
  Mutex mu;
  // Keyed by the extra CA file's path, size and modification time ("" is
  // the system store alone), so a file written anew at a used path gets a
  // store of its own. Stores live for the process: a test may use many
  // stand-ins, each with a CA of its own; a program uses one.
  std::map<std::string, std::shared_ptr<const TrustStore>> stores GUARDED_BY(mu);
};

Registry& registry() {
  static Registry* instance = new Registry();  // never destroyed: used by exit-time cleanup
  return *instance;
}

}  // namespace

TrustStore::TrustStore(PrivateTag, const std::optional<std::filesystem::path>& extraCAFile)
    : store_(X509_STORE_new()) {
  if (!store_) throw std::bad_alloc();
  if (X509_STORE_load_file(store_, kSystemCABundle) != 1) {
    Logger("network").notice("system_ca_unreadable", {LogField::pub("path", kSystemCABundle)});
  }
  if (extraCAFile && X509_STORE_load_file(store_, extraCAFile->c_str()) != 1) {
    Logger("network").error("extra_ca_unreadable", {LogField::priv("path", extraCAFile->string())});
  }
}

TrustStore::~TrustStore() { X509_STORE_free(store_); }

std::shared_ptr<const TrustStore> TrustStore::shared(
    const std::optional<std::filesystem::path>& extraCAFile) {
  Registry& r = registry();
  std::string key;
  if (extraCAFile) {
    struct stat info {};
    key = extraCAFile->string();
    if (stat(extraCAFile->c_str(), &info) == 0) {
      key += concat("\n", std::to_string(info.st_size), "\n", std::to_string(info.st_mtim.tv_sec),
                    ".", std::to_string(info.st_mtim.tv_nsec));
    }
  }
  MutexLock lock(r.mu);
  auto found = r.stores.find(key);
  if (found != r.stores.end()) return found->second;
  auto store = std::make_shared<const TrustStore>(PrivateTag{}, extraCAFile);
  r.stores.emplace(key, store);
  return store;
}

void TrustStore::installIn(void* sslContext) const {
  X509_STORE_up_ref(store_);
  SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(sslContext), store_);
}

}  // namespace varnel
