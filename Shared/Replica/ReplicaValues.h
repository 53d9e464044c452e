#pragma once

// How the replica writes and reads the text values of its metadata table and
// the length limits of its stored texts.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varnel::replica_values {

// An optional "+" or "-", then at least one digit and nothing else, within
// the signed 64-bit range.
std::optional<std::int64_t> parseInt64(std::string_view text);

// The whole text as a floating-point number in the C locale; an empty text,
// leading white space or anything after the number gives nothing.
std::optional<double> parseDouble(std::string_view text);

// The shortest decimal text that reads back as the same value; an integral
// value keeps a ".0" ending (1048576.0).
std::string formatDouble(double value);

// The first `count` user-perceived characters of the text (never a split
// character).
std::string prefixCharacters(std::string_view text, std::size_t count);

}  // namespace varnel::replica_values
