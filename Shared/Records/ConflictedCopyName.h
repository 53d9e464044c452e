#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Shared/Base/Date.h"

namespace varnel {

// The name under which a conflicting local version is kept: the base, " (",
// the owner's label, the local day, an optional counter, ")" and the
// extension. `existing` holds the sibling names, already lower-cased; the
// first candidate whose lower-cased form is not among them is returned.
// The base loses whole user-perceived characters until the name is at most
// 255 UTF-8 bytes; the tail is never shortened.
std::string conflictedCopyName(std::string_view name, const std::optional<std::string>& owner,
                               Date date, const std::set<std::string>& existing);

// The same among `siblings` as they are (lower-cased here), for a file
// kept under the owner `owner` today.
std::string conflictedCopyNameAmong(std::string_view name, const std::optional<std::string>& owner,
                                    const std::vector<std::string>& siblings);

}  // namespace varnel
