#pragma once

// What the Drive volume and the proxies volume report alike: their fixed
// capabilities and the parts of an item's attributes that do not depend on
// the item.
#include <unistd.h>

#include <cstdint>
#include <ctime>

#include "Shared/Base/Date.h"
#include "platform/fskit/FSItemAttributes.h"
#include "platform/fskit/FSStatFSResult.h"

namespace varnel {

inline FSVolumeSupportedCapabilities storageVolumeCapabilities() {
  FSVolumeSupportedCapabilities capabilities;
  capabilities.supportsPersistentObjectIDs = true;
  capabilities.supportsFastStatFS = true;
  capabilities.supports2TBFiles = true;
  capabilities.supports64BitObjectIDs = true;
  capabilities.doesNotSupportSettingFilePermissions = true;
  capabilities.doesNotSupportImmutableFiles = true;
  return capabilities;
}

// A date as whole seconds since 1970, nanoseconds 0 (truncated).
inline timespec wholeSeconds(const Date& date) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(date.secondsSince1970());
  return ts;
}

// Owned by the process's user and group, one link, no flags. The daemon
// never changes its user, and a listing asks for thousands of attributes:
// the two system calls are made once.
inline FSItemAttributes ownedItemAttributes() {
  static const std::uint32_t uid = static_cast<std::uint32_t>(::getuid());
  static const std::uint32_t gid = static_cast<std::uint32_t>(::getgid());
  FSItemAttributes attributes;
  attributes.uid = uid;
  attributes.gid = gid;
  attributes.linkCount = 1;
  attributes.flags = 0;
  return attributes;
}

inline void setAllTimes(FSItemAttributes& attributes, const timespec& time) {
  attributes.modifyTime = time;
  attributes.changeTime = time;
  attributes.birthTime = time;
  attributes.accessTime = time;
}

}  // namespace varnel
