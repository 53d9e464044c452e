#pragma once

#include <string>
#include <variant>
#include <vector>

#include "Shared/Records/Drive.h"

namespace varnel {

// One row of the Drives list: a Drive of the account, or a folder still
// mounted under the mount root although its Drive is no longer authorized.
struct MountRow {
  struct Unauthorized {
    std::string mountName;
    bool operator==(const Unauthorized&) const = default;
  };
  std::variant<Drive, Unauthorized> value;
  bool operator==(const MountRow&) const = default;

  // The Drive's identifier, or "unauthorized-" and the folder name.
  std::string id() const;
  const Drive* drive() const { return std::get_if<Drive>(&value); }
  const Unauthorized* unauthorized() const { return std::get_if<Unauthorized>(&value); }

  // Every Drive in order, then every folder in order; nothing filtered,
  // sorted or merged.
  static std::vector<MountRow> rows(const std::vector<Drive>& drives,
                                    const std::vector<std::string>& unauthorizedMounts);
};

}  // namespace varnel
