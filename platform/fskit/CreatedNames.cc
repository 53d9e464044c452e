/*
 * Remembers, per parent inode and name, the inode a create returned, until the lifetime passes. A
 * map finds entries by key and a deque orders them by expiry; remember and take first drop expired
 * entries under the mutex.
 */
#include "platform/fskit/CreatedNames.h"

#include <utility>

namespace varnel {

// Parent 5 and name "a.txt" give the key "5/a.txt".
std::string CreatedNames::keyOf(std::uint64_t parent, const std::string& name) {
  std::string key = std::to_string(parent);
  key.push_back('/');
  key.append(name);
  return key;
}

void CreatedNames::dropExpired(Clock::time_point now) {
  while (!byAge_.empty() && byAge_.front().first <= now) {
    auto found = byName_.find(byAge_.front().second);
    // Erased only when the expiry matches, so an entry renewed later outlives its old deque slot.
    if (found != byName_.end() && found->second.expiry == byAge_.front().first) {
      byName_.erase(found);
    }
    byAge_.pop_front();
  }
}

void CreatedNames::remember(std::uint64_t parent, const std::string& name, std::uint64_t inode,
                            Clock::time_point now) {
  // A zero or negative lifetime remembers nothing.
  if (lifetime_ <= Clock::duration::zero()) return;
  std::string key = keyOf(parent, name);
  const Clock::time_point expiry = now + lifetime_;
  MutexLock lock(mu_);
  dropExpired(now);
  byName_[key] = Created{inode, expiry};
  byAge_.emplace_back(expiry, std::move(key));
}

std::optional<std::uint64_t> CreatedNames::take(std::uint64_t parent, const std::string& name,
                                                Clock::time_point now) {
  MutexLock lock(mu_);
  dropExpired(now);
  auto found = byName_.find(keyOf(parent, name));
  if (found == byName_.end()) return std::nullopt;
  const std::uint64_t inode = found->second.inode;
  byName_.erase(found);
  return inode;
}

void CreatedNames::forget(std::uint64_t parent, const std::string& name) {
  MutexLock lock(mu_);
  byName_.erase(keyOf(parent, name));
}

std::size_t CreatedNames::size() const {
  MutexLock lock(mu_);
  return byName_.size();
}

}  // namespace varnel
