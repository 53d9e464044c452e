#pragma once

// A date as the status lines show it next to now: a count of whole units
// with the unit's full name ("3 minutes ago", "in 1 hour"), never a named
// day such as "yesterday". Pure.
#include <string>

#include "Shared/Base/Date.h"

namespace varnel {

// The largest unit of which at least one whole unit lies between `date` and
// `now` (seconds below a minute; a month is 30 days, a year 365), the count
// rounded down. A date up to now reads "<n> <units> ago", a later one
// "in <n> <units>"; less than a second before now is "0 seconds ago".
std::string relativeTimeText(Date date, Date now);

}  // namespace varnel
