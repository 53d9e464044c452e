#pragma once

#include <string>

#include "Shared/Base/Date.h"

namespace varnel {

// How far `when` lies from `now`, in words and figures with the unit
// spelled out: "in 5 minutes", "3 hours ago", "in 0 seconds". The largest
// unit that gives at least 1 is taken, the count rounded down.
std::string relativeTimeText(Date when, Date now);

}  // namespace varnel
