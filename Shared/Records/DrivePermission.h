#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace varnel {

enum class DrivePermission { view, edit, manage };

std::string toText(DrivePermission permission);
std::optional<DrivePermission> drivePermissionFromText(std::string_view text);
// edit and manage allow every local change; view allows reading only.
inline bool allowsWrites(DrivePermission p) { return p != DrivePermission::view; }

}  // namespace varnel
