#pragma once

#include <string_view>

#include "Shared/Records/MountDescriptor.h"
#include "platform/fskit/FSVolume.h"

namespace varnel {

// The name-based identifier of a Drive's container and volume (kind
// "drive") or of its proxies volume (kind "proxies"): a version-5-shaped UUID
// of the SHA-256 of organization, U+0000, Drive (and U+0000 "proxies" for
// the proxies kind), so the two kinds of one Drive never share one.
FSVolumeIdentifier volumeIdentifier(std::string_view organizationId, std::string_view driveId,
                                    MountDescriptor::Kind kind);

}  // namespace varnel
