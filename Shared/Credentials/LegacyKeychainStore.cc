#include "Shared/Credentials/LegacyKeychainStore.h"

#include <cerrno>
#include <set>

#include "Shared/Base/Mutex.h"
#include "Shared/Credentials/SecretServiceBackend.h"
#include "Shared/Support/Configuration.h"

namespace varnel {
namespace {

// Service names whose legacy item this process has dealt with: looked up and
// found absent, or deleted (or tried to). Process-wide by design.
struct SettledServices {
  Mutex mu;
  std::set<std::string, std::less<>> names GUARDED_BY(mu);
};

SettledServices& settledServices() {
  static SettledServices* settled = new SettledServices;
  return *settled;
}

bool isSettled(const std::string& service) {
  SettledServices& s = settledServices();
  MutexLock lock(s.mu);
  return s.names.count(service) != 0;
}

// True for the one caller that settles the service.
bool settle(const std::string& service) {
  SettledServices& s = settledServices();
  MutexLock lock(s.mu);
  return s.names.insert(service).second;
}

}  // namespace

LegacyKeychainStore::LegacyKeychainStore(std::string service)
    : LegacyKeychainStore(std::move(service), std::make_shared<SecretServiceBackend>()) {}

LegacyKeychainStore::LegacyKeychainStore(std::string service, std::shared_ptr<Backend> backend)
    : service_(std::move(service)), backend_(std::move(backend)) {}

LegacyKeychainStore::Attributes LegacyKeychainStore::query() const {
  // On this platform the access group is not a list of entitlements to pick
  // from: the configured suffix is the group.
  const std::string& group = keychainGroupSuffix();
  if (group.empty()) throw PosixError(EACCES, "no keychain access group");
  return Attributes{{"service", service_}, {"account", "oauth"}, {"access-group", group}};
}

std::optional<OAuthCredentials> LegacyKeychainStore::read() const {
  if (isSettled(service_)) return std::nullopt;
  std::optional<std::string> secret = backend_->lookup(query());
  if (!secret) {
    settle(service_);
    return std::nullopt;
  }
  // Neither decoder error names the item's content.
  return OAuthCredentials::fromJson(json_fields::parse(*secret), DateForm::referenceSeconds);
}

void LegacyKeychainStore::deleteItem() const {
  if (!settle(service_)) return;
  backend_->remove(query());
}

}  // namespace varnel
