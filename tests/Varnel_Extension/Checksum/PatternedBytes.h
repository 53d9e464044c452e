#pragma once

#include <cstdint>
#include <string>

namespace varnel::testing_support {

// Bytes derived from their offset and a seed, so a misplaced or dropped byte
// changes the checksum.
inline std::string patterned(std::size_t n, std::uint32_t seed = 1) {
  std::string s(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 23);
  }
  return s;
}

}  // namespace varnel::testing_support
