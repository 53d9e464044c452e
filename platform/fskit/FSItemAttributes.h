#pragma once

#include <cstdint>
#include <ctime>

#include "platform/fskit/FSItem.h"

namespace varnel {

// FSKit's attribute bits; a set of them says which attributes a request
// carries or wants. Size is 64, as volumes test it.
using FSItemAttribute = std::uint32_t;
inline constexpr FSItemAttribute kFSItemAttributeType = 1u << 0;
inline constexpr FSItemAttribute kFSItemAttributeMode = 1u << 1;
inline constexpr FSItemAttribute kFSItemAttributeLinkCount = 1u << 2;
inline constexpr FSItemAttribute kFSItemAttributeUID = 1u << 3;
inline constexpr FSItemAttribute kFSItemAttributeGID = 1u << 4;
inline constexpr FSItemAttribute kFSItemAttributeFlags = 1u << 5;
inline constexpr FSItemAttribute kFSItemAttributeSize = 1u << 6;
inline constexpr FSItemAttribute kFSItemAttributeAllocSize = 1u << 7;
inline constexpr FSItemAttribute kFSItemAttributeFileID = 1u << 8;
inline constexpr FSItemAttribute kFSItemAttributeParentID = 1u << 9;
inline constexpr FSItemAttribute kFSItemAttributeAccessTime = 1u << 10;
inline constexpr FSItemAttribute kFSItemAttributeModifyTime = 1u << 11;
inline constexpr FSItemAttribute kFSItemAttributeChangeTime = 1u << 12;
inline constexpr FSItemAttribute kFSItemAttributeBirthTime = 1u << 13;
inline constexpr FSItemAttribute kFSItemAttributeAll = (1u << 14) - 1;

// The attributes of an item. `mode` holds permission bits only (the type is
// `type`); times are seconds and nanoseconds since 1970. A volume fills every
// field it knows; `validMask` says which ones (volumes of this system fill
// them all, which is the default).
struct FSItemAttributes {
  FSItemType type = FSItemType::unknown;
  std::uint32_t mode = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint32_t linkCount = 1;
  std::uint32_t flags = 0;
  std::uint64_t size = 0;
  std::uint64_t allocSize = 0;
  FSItemIdentifier fileID = 0;
  FSItemIdentifier parentID = 0;
  timespec accessTime{};
  timespec modifyTime{};
  timespec changeTime{};
  timespec birthTime{};
  FSItemAttribute validMask = kFSItemAttributeAll;
  // Not an FSKit attribute: names a file's contents, so that the kernel edge
  // lets the kernel keep a file's cached pages across opens while it stays
  // the same and drops them when it changes. 0 (unknown) keeps nothing
  // across opens. Not in `validMask`, never set by a caller.
  std::uint64_t contentGeneration = 0;

  bool isValid(FSItemAttribute attribute) const { return (validMask & attribute) == attribute; }
};

// Which attributes a caller wants. Volumes of this system fill all of them
// whatever it says.
struct FSItemGetAttributesRequest {
  FSItemAttribute wantedAttributes = kFSItemAttributeAll;
};

// A change of attributes: `attributes` carries the new values of the bits in
// `attributes.validMask` (from chmod, chown, truncate, utimes). A volume marks
// what it acted on in `consumedAttributes`; the kernel edge answers with the
// attributes the volume replies, whatever it consumed, so a volume that
// ignores a mode or time change makes that change a quiet no-op.
struct FSItemSetAttributesRequest {
  FSItemSetAttributesRequest() { attributes.validMask = 0; }

  FSItemAttributes attributes;
  FSItemAttribute consumedAttributes = 0;

  bool isValid(FSItemAttribute attribute) const { return attributes.isValid(attribute); }
  bool wasAttributeConsumed(FSItemAttribute attribute) const {
    return (consumedAttributes & attribute) == attribute;
  }
};

}  // namespace varnel
