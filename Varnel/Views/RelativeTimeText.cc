/*
 * Picks the first unit, from years down to seconds, whose length fits into the distance between
 * the two dates. It formats the floored count with the unit name, adds a plural "s" for any count
 * but 1, and puts "in" before a future or zero distance and "ago" after a past one.
 */
#include "Varnel/Views/RelativeTimeText.h"

#include <array>
#include <cmath>
#include <cstdint>

namespace varnel {

std::string relativeTimeText(Date when, Date now) {
  struct Unit {
    const char* name;
    double seconds;
  };
  // A month is 30 days and a year 365 days.
  static constexpr std::array<Unit, 7> kUnits = {{{"year", 365.0 * 86400},
                                                  {"month", 30.0 * 86400},
                                                  {"week", 7.0 * 86400},
                                                  {"day", 86400},
                                                  {"hour", 3600},
                                                  {"minute", 60},
                                                  {"second", 1}}};
  const double offset = when.secondsSince(now);
  const double magnitude = std::fabs(offset);
  // A distance under one second falls through to seconds and gives a count of 0.
  const Unit* chosen = &kUnits.back();
  for (const Unit& unit : kUnits) {
    if (magnitude >= unit.seconds) {
      chosen = &unit;
      break;
    }
  }
  // Example: offset −5400 → 5400 ≥ 3600 picks hour → floor(1.5) = 1 → "1 hour ago".
  const auto count = static_cast<std::int64_t>(std::floor(magnitude / chosen->seconds));
  // A count of 0 takes the plural too, as in "0 seconds".
  std::string amount = std::to_string(count) + " " + chosen->name + (count == 1 ? "" : "s");
  // A moment just past reads as the past; exactly now reads as "in 0 seconds".
  return offset < 0 && count > 0 ? amount + " ago" : "in " + amount;
}

}  // namespace varnel
