#pragma once

// Identifiers, cursors and tokens from outside (the service, a descriptor, the
// user) go into request paths, queries and form bodies only through these, so
// that a value holding "/", "?", "#", "&", "=" or ".." can never change which
// endpoint is called or which parameter it fills.
#include <string>
#include <string_view>

namespace varnel {

// Percent-encodes every byte except ASCII letters, digits and "-", ".", "_",
// "~" (upper-case hex). Used for form bodies and query values.
std::string percentEncode(std::string_view value);

// One path segment: as percentEncode, and a segment of dots only ("." or "..")
// has its dots encoded too, so no URL layer removes it as a dot segment.
// An empty value gives an empty segment; callers refuse empty identifiers.
std::string encodePathSegment(std::string_view value);

// One query value (or key): as percentEncode.
std::string encodeQueryValue(std::string_view value);

// Decodes "%XX" escapes; a malformed escape is kept as it is. "+" stays "+".
std::string percentDecode(std::string_view text);

}  // namespace varnel
