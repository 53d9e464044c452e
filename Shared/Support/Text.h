#pragma once

// Unicode text through ICU. Every function takes and returns UTF-8; invalid
// sequences are treated as U+FFFD.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace varnel::text {

std::string nfc(std::string_view s);
std::string nfd(std::string_view s);
// True when the two texts are canonically equivalent (equal after NFD).
bool canonicallyEqual(std::string_view a, std::string_view b);
// Full Unicode lower-casing, independent of the user's locale.
std::string lowercased(std::string_view s);
bool isValidUTF8(std::string_view s);
// Without Unicode white space and line breaks at both ends.
std::string trimmingWhitespace(std::string_view s);

// Byte offsets of the extended grapheme cluster boundaries of s, from 0 to
// s.size() inclusive.
std::vector<std::size_t> graphemeBoundaries(std::string_view s);
// Number of user-perceived characters.
std::size_t graphemeCount(std::string_view s);

}  // namespace varnel::text
