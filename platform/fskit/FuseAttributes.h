#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <string_view>

#include "platform/fskit/FSFileName.h"
#include "platform/fskit/FSItem.h"
#include "platform/fskit/FSItemAttributes.h"
#include "platform/fskit/FSVolume.h"
#include "platform/fskit/FuseSession.h"

// Conversions between the kernel's forms (modes, struct stat, open flags,
// attribute names) and the volume's.
namespace varnel::fuse_ops {

// Extended attributes in this namespace are the volume's own; no others are.
inline constexpr std::string_view kUserNamespace = "user.";

// The S_IFMT bits of an item type (a regular file for an unknown one).
mode_t typeBits(FSItemType type);
// The item type of a mode's S_IFMT bits (a file for anything else).
FSItemType itemType(mode_t mode);
// The volume's root is the kernel's FUSE_ROOT_ID; other items keep theirs.
std::uint64_t kernelInodeFor(FSItemIdentifier id);
struct stat toStat(const FSItemAttributes& a, std::uint64_t inode);

// Served attributes that show a file's contents changed since the kernel
// cached them drop the kernel's pages of it.
void noteContents(FuseSession& s, const std::shared_ptr<FSItem>& item, const FSItemAttributes& a);

// The volume's open modes of open(2) flags.
FSVolumeOpenModes openModes(int flags);
// The attributes a new item is created with: its type and permission bits.
FSItemSetAttributesRequest creationAttributes(mode_t mode, FSItemType type);
timespec timeOrNow(const timespec& given, bool now);

bool isUserAttributeName(const char* name);
// The volume's name of a "user." attribute (the name without the prefix).
FSFileName volumeAttributeName(const char* name);

}  // namespace varnel::fuse_ops
