#pragma once

// Identifiers, display names, descriptor file names and folder names of the
// two kinds of mount. Pure functions.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "Shared/Records/Drive.h"
#include "Shared/Records/MountDescriptor.h"

namespace varnel {

// `prefix`, "_", then exactly 26 characters of "0123456789abcdefghjkmnpqrstvwxyz",
// the first of them "0" to "7". Checked before anything is named after a
// Drive identifier.
bool isValidPrefixedIdentifier(std::string_view text, std::string_view prefix);

// The Drive identifier, or it followed by "#proxies".
std::string mountIdentifier(std::string_view driveId, MountDescriptor::Kind kind);
// The name, or it followed by " (Proxies)".
std::string mountDisplayName(std::string_view name, MountDescriptor::Kind kind);
// The base followed by ".twdrive" or ".proxies.twdrive".
std::string descriptorFileName(std::string_view base, MountDescriptor::Kind kind);

// A folder name under the mount root, normalized to NFC. Throws
// StorageClientError::invalidResponse() when the normalized name is empty,
// "." or "..", longer than 255 bytes, or holds "/" or NUL; every other
// character passes. (AppModel::validatedFolderName.)
std::string validatedFolderName(std::string_view proposed);
// The folder name of a volume before validation: the Drive's entry in
// `folderNames` (mountFolderNames()) or else its mountName, with " (Proxies)"
// behind it for the proxies kind.
std::string volumeFolderName(const Drive& drive, MountDescriptor::Kind kind,
                             const std::map<std::string, std::string>& folderNames);
// The name failures of a Drive's proxies volume are reported under: the
// Drive's name (not its folder name) and " (Proxies)".
// (AppModel::proxiesVolumeName.)
std::string proxiesVolumeName(const Drive& drive);

// Each Drive's folder name under the mount root, by Drive identifier: its
// mountName, followed by " (", its organization's label and ")" when two or
// more listed Drives share the mountName. The label is the organization's
// name (`organizations` by organization identifier), or its identifier when
// it has no name or shares its name with another listed organization. A
// folder name that still repeats (two Drives of one name in one
// organization) gets " (" + the Drive identifier + ")" behind it, so no two
// Drives ever share a folder.
std::map<std::string, std::string> mountFolderNames(
    const std::vector<Drive>& drives, const std::map<std::string, std::string>& organizations);

}  // namespace varnel
