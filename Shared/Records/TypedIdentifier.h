#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "Shared/Base/Date.h"

namespace varnel {

// A typed identifier: prefix, "_", then 26 lower-case Crockford base32
// characters of a UUID version 7 (48-bit millisecond time, then random bits).
// Throws OSStatusError when the secure random source fails.
std::string makeIdentifier(std::string_view prefix, Date date);

// The same with the ten random bytes given, for deterministic callers.
std::string makeIdentifier(std::string_view prefix, Date date,
                           const std::array<std::uint8_t, 10>& random);

// prefix, "_" and exactly 26 alphabet characters whose first is "0" to "7".
bool isWellFormedIdentifier(std::string_view identifier, std::string_view prefix);

// A new random UUID in its standard upper-case text form, for the identifiers
// the system makes itself (operations, keys, rows, staging files).
std::string makeUUIDString();

}  // namespace varnel
