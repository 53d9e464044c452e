#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Shared/Base/JsonFields.h"
#include "Shared/Records/DrivePermission.h"

namespace varnel {

// One volume to mount: the whole content of a ".twdrive" file.
struct MountDescriptor {
  enum class Kind { drive, proxies };

  std::string driveId;
  std::string organizationId;
  std::string mountName;
  std::optional<DrivePermission> permission;
  std::optional<Kind> kind;  // absent means drive

  // Every reader treats an absent kind as a Drive volume.
  Kind effectiveKind() const { return kind.value_or(Kind::drive); }

  Json toJson() const;
  static MountDescriptor fromJson(const Json& json);     // throws DecodingError
  static MountDescriptor decode(std::string_view text);  // throws DecodingError

  bool operator==(const MountDescriptor&) const = default;
};

std::string toText(MountDescriptor::Kind kind);
std::optional<MountDescriptor::Kind> mountKindFromText(std::string_view text);

}  // namespace varnel
