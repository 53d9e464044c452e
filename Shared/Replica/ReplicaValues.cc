/*
 * Reads and writes the replica's text values: whole-text parsers for 64-bit integers and C-locale
 * doubles, a round-tripping double formatter, and a cut to a number of user-perceived characters.
 * Each function is independent and keeps no state except the one C locale made on the first parse.
 */
#include "Shared/Replica/ReplicaValues.h"

#include <locale.h>

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <system_error>
#include <vector>

#include "Shared/Support/Text.h"

namespace varnel::replica_values {

std::optional<std::int64_t> parseInt64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulate toward the negative side so INT64_MIN parses too.
  std::int64_t value = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    int digit = c - '0';
    // Stops before value * 10 - digit drops below INT64_MIN. For example, with value
    // -922337203685477580, digit 8 gives exactly INT64_MIN, while digit 9 makes (kMin + 9) / 10
    // equal -922337203685477579, so the text is refused.
    if (value < (kMin + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (negative) return value;
  // "9223372036854775808" reaches INT64_MIN here, and its negation does not fit.
  if (value == kMin) return std::nullopt;
  return -value;
}

std::optional<double> parseDouble(std::string_view text) {
  if (text.empty() || std::isspace(static_cast<unsigned char>(text.front()))) return std::nullopt;
  static const locale_t kCLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  std::string copy(text);  // strtod needs a terminated text
  // A text with an embedded NUL would be cut short by strtod, so it is refused.
  if (copy.size() != std::char_traits<char>::length(copy.c_str())) return std::nullopt;
  char* end = nullptr;
  double value = strtod_l(copy.c_str(), &end, kCLocale);
  if (end != copy.c_str() + copy.size()) return std::nullopt;
  return value;
}

std::string formatDouble(double value) {
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, result.ptr);
  // The 'n' matches "inf" and "nan", so those get no ".0".
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return text;
}

std::string prefixCharacters(std::string_view text, std::size_t count) {
  // Most texts are well below the limit; skip the segmentation then.
  if (text.size() <= count) return std::string(text);
  std::vector<std::size_t> bounds = text::graphemeBoundaries(text);
  if (bounds.size() <= count + 1) return std::string(text);
  // bounds[count] is taken as the byte offset where the first `count` characters end.
  return std::string(text.substr(0, bounds[count]));
}

}  // namespace varnel::replica_values
