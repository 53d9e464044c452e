/*
 * Converts DrivePermission to its wire text and back. Decoding matches only the three exact
 * lower-case words and returns nothing for any other text.
 */
#include "Shared/Records/DrivePermission.h"

namespace varnel {

std::string toText(DrivePermission permission) {
  switch (permission) {
    case DrivePermission::view: return "view";
    case DrivePermission::edit: return "edit";
    case DrivePermission::manage: return "manage";
  }
  // Reached only for a value outside the enumerators, which then encodes as "view".
  return "view";
}

std::optional<DrivePermission> drivePermissionFromText(std::string_view text) {
  if (text == "view") return DrivePermission::view;
  if (text == "edit") return DrivePermission::edit;
  if (text == "manage") return DrivePermission::manage;
  return std::nullopt;
}

}  // namespace varnel
