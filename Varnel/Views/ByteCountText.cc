/*
 * Formats a signed byte count as decimal-unit text. Counts under 1000 print as exact bytes; larger
 * ones are divided by 1000 until the rounded value is under 1000, then printed with their unit's
 * digits and trailing zeros removed.
 */
#include "Varnel/Views/ByteCountText.h"

#include <array>
#include <cmath>
#include <cstdio>

namespace varnel {
namespace {

// Digits after the point per unit: whole kilobytes, tenths of megabytes,
// hundredths above; trailing zeros are dropped.
std::string withDigits(double value, int digits) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*f", digits, value);
  std::string text = buffer;
  // The guard matters for KB, which has no digits: "10" has no point, so its zero is kept, while
  // "1.50" becomes "1.5" and "2.00" becomes "2".
  if (text.find('.') != std::string::npos) {
    while (text.back() == '0') text.pop_back();
    if (text.back() == '.') text.pop_back();
  }
  return text;
}

}  // namespace

std::string byteCountText(std::int64_t bytes) {
  if (bytes == 0) return "Zero KB";
  const bool negative = bytes < 0;
  // Taking fabs of a double handles the most negative int64, which negating an integer could not.
  const double magnitude = std::fabs(static_cast<double>(bytes));
  std::string text;
  if (magnitude < 1000) {
    text = std::to_string(static_cast<std::int64_t>(magnitude)) +
           (magnitude == 1 ? " byte" : " bytes");
  } else {
    static constexpr std::array<const char*, 6> kUnits = {"KB", "MB", "GB", "TB", "PB", "EB"};
    static constexpr std::array<int, 6> kDigits = {0, 1, 2, 2, 2, 2};
    std::size_t unit = 0;
    double value = magnitude / 1000;
    // Rounding to hundredths before comparing moves up a unit early: 999,999 bytes is 999.999 KB,
    // which rounds to 1000, so it shows as "1 MB" rather than "1000 KB".
    while (unit + 1 < kUnits.size() && std::round(value * 100) / 100 >= 1000) {
      value /= 1000;
      ++unit;
    }
    text = withDigits(value, kDigits[unit]) + " " + kUnits[unit];
  }
  return negative ? "-" + text : text;
}

}  // namespace varnel
