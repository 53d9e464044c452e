#pragma once

#include <string>
#include <string_view>

#include "Shared/Base/Date.h"

namespace varnel {

// A time-limited URL that grants range reads of one content version without
// the user's credentials. The range read accepts only https URLs with a host
// and without user or password; nothing else is checked when one is made.
struct SignedReadURL {
  std::string url;
  // Wall-clock expiry, as the service states it.
  Date expiresAt;

  bool operator==(const SignedReadURL&) const = default;
};

// Whether `text` parses as a URL reference: only characters a URL may hold,
// and every "%" starting an escape of two hex digits. The scheme is the range
// read's to judge.
bool isParsableURL(std::string_view text);

}  // namespace varnel
