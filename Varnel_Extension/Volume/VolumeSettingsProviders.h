#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace varnel {

// What the extension's volumes read from the host's settings file, each time
// they are asked (the host may change the file at any moment).

// The account name of the settings file, or nullopt. Never throws.
std::optional<std::string> conflictCopyOwner();

// The block cache's limit from the settings file, clamped; never throws.
std::int64_t cacheLimitBytesProvider();

}  // namespace varnel
