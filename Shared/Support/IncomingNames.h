#pragma once

// The names under which the mount helper writes what it brings into a
// Drive from beneath the Drive's folder, until each copy is whole and
// synced: the Drive never lists an item of such a name, never sends one to
// the service, and drops what is left under one (its daemon ended during
// the copy) when it is mounted again. The names of one mount carry a token
// of their own, so no other program, and no later mount, makes or finds
// one by chance.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnel {

class IncomingNames {
 public:
  static constexpr std::string_view kPrefix = ".tw-incoming-";

  // Whether `name` is any mount's incoming name.
  static bool isIncoming(std::string_view name) { return name.starts_with(kPrefix); }

  // The names of a new mount, under a random token. Throws PosixError when
  // the system gives no random bytes.
  static IncomingNames fresh();
  // The names a volume's mount options hand over ("incoming=<token>", after
  // "-o" or alone); nullopt without one.
  static std::optional<IncomingNames> fromMountOptions(const std::vector<std::string>& options);

  // The mount option that hands these names to a volume.
  std::string mountOption() const;
  // Whether `name` is one of these names.
  bool owns(std::string_view name) const;
  // The `serial`-th of these names.
  std::string name(std::uint64_t serial) const;

 private:
  explicit IncomingNames(std::string token) : token_(std::move(token)) {}

  std::string token_;
};

}  // namespace varnel
