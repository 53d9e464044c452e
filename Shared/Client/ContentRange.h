#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace varnel {

// A decimal header value: an optional "+" or "-", then digits only, no white
// space, within a signed 64-bit integer.
std::optional<std::int64_t> parseDecimalHeaderValue(std::string_view text);

// Whether a Content-Range header names exactly the bytes first..last: "bytes "
// then "first-last/total", where total is "*" or a number beyond last.
bool parseContentRange(std::optional<std::string_view> header, std::int64_t first,
                       std::int64_t last);

// The total of a Content-Range header that parseContentRange accepted;
// nothing when the total is "*".
std::optional<std::int64_t> contentRangeTotal(std::string_view header);

}  // namespace varnel
