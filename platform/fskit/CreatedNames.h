#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>

#include "Shared/Base/Mutex.h"

namespace varnel {

// The entries a create answered, for as long as the kernel trusts them.
// The kernel keeps the entry of a created file for the entry time-out and
// sends an unlink by parent and name only; a volume whose lookup cannot find
// what it created (a pseudo file that is never listed nor found) would
// otherwise never see that file's removal. Keeping the name no longer than
// the kernel does means the fallback never reaches an item the kernel
// itself would not name. Thread-safe.
class CreatedNames {
 public:
  using Clock = std::chrono::steady_clock;

  explicit CreatedNames(Clock::duration lifetime) : lifetime_(lifetime) {}
  CreatedNames(const CreatedNames&) = delete;
  CreatedNames& operator=(const CreatedNames&) = delete;

  void remember(std::uint64_t parent, const std::string& name, std::uint64_t inode,
                Clock::time_point now = Clock::now());
  // The inode a create answered for the name, while the kernel may still use
  // that answer; the name is forgotten either way.
  std::optional<std::uint64_t> take(std::uint64_t parent, const std::string& name,
                                    Clock::time_point now = Clock::now());
  void forget(std::uint64_t parent, const std::string& name);
  std::size_t size() const;

 private:
  struct Created {
    std::uint64_t inode;
    Clock::time_point expiry;
  };
  static std::string keyOf(std::uint64_t parent, const std::string& name);
  void dropExpired(Clock::time_point now) REQUIRES(mu_);

  const Clock::duration lifetime_;
  mutable Mutex mu_;
  std::unordered_map<std::string, Created> byName_ GUARDED_BY(mu_);
  // Oldest first, so expired names leave in the order they came; a key whose
  // map entry was renewed or taken is skipped when its turn comes.
  std::deque<std::pair<Clock::time_point, std::string>> byAge_ GUARDED_BY(mu_);
};

}  // namespace varnel
