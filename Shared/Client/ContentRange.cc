/*
 * Checks Content-Range replies against the byte range that was asked for. parseContentRange splits
 * "bytes first-last/total" with splitOnce, reads each number with the strict decimal parser and
 * requires the bounds to match exactly; contentRangeTotal reads the part after the last slash with
 * the same parser.
 */
#include "Shared/Client/ContentRange.h"

#include <charconv>
#include <string>
#include <vector>

#include "Shared/Base/Concat.h"

namespace varnel {
namespace {

// Splits at the first separator only, dropping empty pieces: "5-" gives one
// piece and "-5-6" gives "5-6", so both fail the two-piece test that follows.
std::vector<std::string_view> splitOnce(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  std::size_t at = text.find(separator);
  std::string_view head = at == std::string_view::npos ? text : text.substr(0, at);
  if (!head.empty()) pieces.push_back(head);
  if (at != std::string_view::npos) {
    std::string_view tail = text.substr(at + 1);
    if (!tail.empty()) pieces.push_back(tail);
  }
  return pieces;
}

}  // namespace

std::optional<std::int64_t> parseDecimalHeaderValue(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  // from_chars rejects a leading '+', so the sign is stripped and only a minus is put back; "+12"
  // parses as 12.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parse with the sign attached so the most negative value still fits.
  std::string signedDigits = concat(negative ? "-" : "", digits);
  std::int64_t value = 0;
  auto [end, ec] =
      std::from_chars(signedDigits.data(), signedDigits.data() + signedDigits.size(), value);
  // A value outside the signed 64-bit range makes from_chars report an error, giving nothing
  // rather than a clipped number.
  if (ec != std::errc() || end != signedDigits.data() + signedDigits.size()) return std::nullopt;
  return value;
}

std::optional<std::int64_t> contentRangeTotal(std::string_view header) {
  const std::size_t slash = header.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  // For "bytes 0-99/200" this gives 200; for a "*" total the parser rejects the non-digit and
  // gives nothing.
  return parseDecimalHeaderValue(header.substr(slash + 1));
}

bool parseContentRange(std::optional<std::string_view> header, std::int64_t first,
                       std::int64_t last) {
  constexpr std::string_view kPrefix = "bytes ";
  if (!header || header->substr(0, kPrefix.size()) != kPrefix) return false;
  std::vector<std::string_view> parts = splitOnce(header->substr(kPrefix.size()), '/');
  if (parts.size() != 2) return false;
  std::vector<std::string_view> bounds = splitOnce(parts[0], '-');
  if (bounds.size() != 2) return false;
  std::optional<std::int64_t> start = parseDecimalHeaderValue(bounds[0]);
  std::optional<std::int64_t> end = parseDecimalHeaderValue(bounds[1]);
  if (!start || *start != first || !end || *end != last) return false;
  if (parts[1] == "*") return true;
  std::optional<std::int64_t> total = parseDecimalHeaderValue(parts[1]);
  // The total must exceed last: "bytes 0-99/100" is accepted, "bytes 0-99/99" is not.
  return total && *total > last;
}

}  // namespace varnel
