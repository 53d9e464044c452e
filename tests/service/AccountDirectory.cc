/*
 * Keeps the account's organizations and profile behind one mutex; each method holds the lock for
 * its whole body, and the readers return copies, so no caller keeps a reference into guarded
 * state.
 */
#include "tests/service/AccountDirectory.h"

#include <algorithm>

namespace varnel::service {

void AccountDirectory::addOrganization(const std::string& id, std::optional<std::string> name) {
  MutexLock lock(mu_);
  // A linear scan keeps ids unique: a repeated id only replaces the name and keeps its place in
  // the list.
  for (Organization& organization : organizations_) {
    if (organization.id == id) {
      organization.name = std::move(name);
      return;
    }
  }
  organizations_.push_back({id, std::move(name)});
}

void AccountDirectory::removeOrganization(const std::string& id) {
  MutexLock lock(mu_);
  std::erase_if(organizations_, [&](const Organization& o) { return o.id == id; });
}

std::vector<AccountDirectory::Organization> AccountDirectory::organizations() const {
  MutexLock lock(mu_);
  return organizations_;
}

void AccountDirectory::setProfile(Profile profile) {
  MutexLock lock(mu_);
  profile_ = std::move(profile);
}

AccountDirectory::Profile AccountDirectory::profile() const {
  MutexLock lock(mu_);
  return profile_;
}

}  // namespace varnel::service
