#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace varnel {

// One proxy file name that several source files of one folder would take.
struct ProxyCollision {
  std::string name;
  std::vector<std::string> sources;  // in the order recorded

  bool operator==(const ProxyCollision&) const = default;
  std::size_t hashValue() const;
};

// The proxy generation state of one folder of a Drive. `path`, `waiting`,
// `failed` and `collisions` are filled in place while the rows are grouped.
// Order matters to equality: collisions (and their sources) in another
// order make another value.
struct ProxyFolderStatus {
  std::string driveId;
  std::optional<std::string> folderId;  // absent for the Drive's top level
  std::vector<std::string> path;        // top level down to the folder itself
  std::int64_t waiting = 0;
  std::int64_t failed = 0;
  std::vector<ProxyCollision> collisions;

  // The Drive identifier, "/", then the folder identifier or nothing.
  std::string id() const { return driveId + "/" + folderId.value_or(""); }

  bool operator==(const ProxyFolderStatus&) const = default;
  std::size_t hashValue() const;
};

}  // namespace varnel

template <>
struct std::hash<varnel::ProxyCollision> {
  std::size_t operator()(const varnel::ProxyCollision& c) const noexcept { return c.hashValue(); }
};
template <>
struct std::hash<varnel::ProxyFolderStatus> {
  std::size_t operator()(const varnel::ProxyFolderStatus& s) const noexcept {
    return s.hashValue();
  }
};
