/*
 * Converts a Drive to and from a JSON object with five keys, the permission stored as its text,
 * and hashes the same five fields that equality compares.
 */
#include "Shared/Records/Drive.h"

#include "Shared/Support/Hash.h"

namespace varnel {

Json Drive::toJson() const {
  return {{"id", id},
          {"organizationId", organizationId},
          {"name", name},
          {"mountName", mountName},
          {"permission", toText(permission)}};
}

Drive Drive::fromJson(const Json& json) {
  using namespace json_fields;
  requireObject(json, "drive");
  Drive d;
  d.id = requiredString(json, "id");
  d.organizationId = requiredString(json, "organizationId");
  d.name = requiredString(json, "name");
  d.mountName = requiredString(json, "mountName");
  // drivePermissionFromText yields nothing for any text other than "view", "edit" or "manage".
  d.permission = requiredEnum<DrivePermission>(json, "permission", drivePermissionFromText);
  return d;
}

// The permission is hashed as its integer value, consistent with equality on the enum.
std::size_t Drive::hashValue() const {
  return Hasher()
      .combine(id)
      .combine(organizationId)
      .combine(name)
      .combine(mountName)
      .combine(static_cast<int>(permission))
      .finish();
}

}  // namespace varnel
