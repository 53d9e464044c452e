#pragma once

#include <chrono>

#include "Shared/Credentials/LegacyKeychainStore.h"

namespace varnel {

// The legacy item in the Secret Service (through libsecret), found by its
// attributes alone, whatever schema name it was stored under.
//
// Nothing here may stall the credential file's lock: without a session bus
// address in the environment no connection is attempted at all (no
// autolaunch), and every call is cancelled after `timeout`. No reachable
// Secret Service (no bus, no provider on it, no answer in time) means no item,
// never an error. Locked items are not unlocked, so no prompt ever appears.
//
// Thread safety: each call runs on its own private main context; calls from
// several threads may run at once.
class SecretServiceBackend final : public LegacyKeychainStore::Backend {
 public:
  explicit SecretServiceBackend(
      std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));

  std::optional<std::string> lookup(const LegacyKeychainStore::Attributes& query) override;
  void remove(const LegacyKeychainStore::Attributes& query) override;

 private:
  std::chrono::milliseconds timeout_;
};

}  // namespace varnel
