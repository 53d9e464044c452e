#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace varnel::base64 {

// Standard alphabet, padded to a multiple of four characters.
std::string encode(std::string_view bytes);
// The URL-safe form without fill (RFC 4648 section 5, as OAuth's PKCE uses
// it): "-" for "+", "_" for "/", and no "=".
std::string encodeURL(std::string_view bytes);
// Strict: only the standard alphabet with correct padding; anything else
// gives nothing.
std::optional<std::string> decode(std::string_view text);

}  // namespace varnel::base64
