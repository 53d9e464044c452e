#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Shared/Base/Mutex.h"

namespace varnel::service {

// Who the signed-in account is and which organizations it belongs to, in
// the order the organizations request lists them. The Drives and usage of
// each organization live in DriveTree. Thread-safe.
class AccountDirectory {
 public:
  struct Organization {
    std::string id;
    std::optional<std::string> name;  // absent: the answer leaves "name" out
  };
  struct Profile {
    std::optional<std::string> name;
    std::optional<std::string> email;
  };

  // Appends the organization, or renames it when it is listed already.
  void addOrganization(const std::string& id, std::optional<std::string> name);
  void removeOrganization(const std::string& id);
  std::vector<Organization> organizations() const;

  void setProfile(Profile profile);
  Profile profile() const;

 private:
  mutable Mutex mu_;
  std::vector<Organization> organizations_ GUARDED_BY(mu_);
  Profile profile_ GUARDED_BY(mu_){"Sample User", "sample@example.com"};
};

}  // namespace varnel::service
