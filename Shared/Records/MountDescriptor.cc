/*
 * Converts a mount descriptor to and from JSON and text. The kind enum maps to the words "drive"
 * and "proxies". toJson always writes the three identifier strings, and writes permission and kind
 * only when they are set. fromJson and decode read them back through the json_fields helpers,
 * which reject a non-object or a missing string.
 */
#include "Shared/Records/MountDescriptor.h"

namespace varnel {

std::string toText(MountDescriptor::Kind kind) {
  // Any value other than proxies becomes "drive", so only the two enumerators are told apart.
  return kind == MountDescriptor::Kind::proxies ? "proxies" : "drive";
}

std::optional<MountDescriptor::Kind> mountKindFromText(std::string_view text) {
  if (text == "drive") return MountDescriptor::Kind::drive;
  if (text == "proxies") return MountDescriptor::Kind::proxies;
  // An unknown word gives nothing; fromJson hands this function to optionalEnum for the "kind"
  // key.
  return std::nullopt;
}

Json MountDescriptor::toJson() const {
  Json j = {{"driveId", driveId}, {"organizationId", organizationId}, {"mountName", mountName}};
  // Absent optionals are left out rather than written, so an absent kind stays absent and
  // effectiveKind still reads it as drive.
  if (permission) j["permission"] = toText(*permission);
  if (kind) j["kind"] = toText(*kind);
  return j;
}

MountDescriptor MountDescriptor::fromJson(const Json& json) {
  using namespace json_fields;
  requireObject(json, "mount descriptor");
  MountDescriptor d;
  d.driveId = requiredString(json, "driveId");
  d.organizationId = requiredString(json, "organizationId");
  d.mountName = requiredString(json, "mountName");
  d.permission = optionalEnum<DrivePermission>(json, "permission", drivePermissionFromText);
  d.kind = optionalEnum<Kind>(json, "kind", mountKindFromText);
  return d;
}

MountDescriptor MountDescriptor::decode(std::string_view text) {
  return fromJson(json_fields::parse(text));
}

}  // namespace varnel
