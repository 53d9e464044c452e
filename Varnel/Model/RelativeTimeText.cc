/*
 * Turns the distance between a date and now into a whole count of the largest unit that fits,
 * chosen by scanning a table ordered from years down to seconds.
 */
#include "Varnel/Model/RelativeTimeText.h"

#include <array>
#include <cmath>
#include <cstdint>

#include "Shared/Base/Concat.h"

namespace varnel {
namespace {

struct Unit {
  const char* name;
  double seconds;
};

constexpr double kDay = 86400;
// Largest first.
constexpr std::array<Unit, 7> kUnits = {{{"year", 365 * kDay},
                                         {"month", 30 * kDay},
                                         {"week", 7 * kDay},
                                         {"day", kDay},
                                         {"hour", 3600},
                                         {"minute", 60},
                                         {"second", 1}}};

}  // namespace

std::string relativeTimeText(Date date, Date now) {
  const double delta = date.secondsSince(now);
  const double distance = std::fabs(delta);
  // Below one second no unit matches, so seconds stays the unit and the count floors to 0.
  const Unit* unit = &kUnits.back();
  for (const Unit& candidate : kUnits) {
    if (distance >= candidate.seconds) {
      unit = &candidate;
      break;
    }
  }
  // Beyond what a count can hold is no date a status line shows; cap it.
  const double whole = std::floor(std::fmin(distance / unit->seconds, 1e15));
  const auto count = static_cast<std::int64_t>(whole);
  std::string phrase = concat(std::to_string(count), " ", unit->name, count == 1 ? "" : "s");
  // Example: a date 90 s ahead gives distance 90, unit minute, count 1, so "in 1 minute". A later
  // date under a second away has count 0 and reads "0 seconds ago".
  if (delta > 0 && count > 0) return concat("in ", phrase);
  return concat(phrase, " ago");
}

}  // namespace varnel
