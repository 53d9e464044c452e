#pragma once

#include <functional>
#include <string>

#include "Shared/Base/JsonFields.h"
#include "Shared/Records/DrivePermission.h"

namespace varnel {

// One Drive the account may use, as the service lists it. Identified by `id`;
// equal when all five fields are.
struct Drive {
  std::string id;
  std::string organizationId;
  std::string name;
  std::string mountName;
  DrivePermission permission = DrivePermission::view;

  Json toJson() const;
  static Drive fromJson(const Json& json);  // throws DecodingError

  bool operator==(const Drive&) const = default;
  std::size_t hashValue() const;
};

}  // namespace varnel

template <>
struct std::hash<varnel::Drive> {
  std::size_t operator()(const varnel::Drive& d) const noexcept { return d.hashValue(); }
};
