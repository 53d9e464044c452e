#pragma once

#include <cstdint>
#include <string_view>

namespace varnel {

// The root directory's item identifier; FUSE calls it FUSE_ROOT_ID (1) at
// the kernel edge.
inline constexpr std::uint64_t kRootItemIdentifier = 2;

// 64-bit FNV-1a of the node identifier's UTF-8 bytes; values below 4 become 3
// so no node ever takes 0, 1 or the root's 2. Stable across processes and runs.
std::uint64_t itemIdentifier(std::string_view nodeId);

}  // namespace varnel
