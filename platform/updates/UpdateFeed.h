#pragma once

#include <string>
#include <string_view>

#include "platform/updates/UpdateItem.h"

namespace varnel {

// The update feed: one JSON object naming the latest release,
//   {"version": "1.4.0", "build": "140",
//    "url": "https://.../Varnel-1.4.0.tar.gz", "length": 123456,
//    "sha256": "<64 hex digits>", "edSignature": "<base64>"}
// Unknown keys are ignored so the feed can grow.
class UpdateFeed {
 public:
  // Throws UpdateError(feedFailed) naming the first key that is missing or
  // malformed; a URL that is not https is refused, as is a zero length.
  static UpdateItem parse(std::string_view json);

  // Compares two build strings by their dot-separated numeric components
  // ("10" > "9", "1.2" == "1.2.0"); a component that is not a number compares
  // as text after every number. Returns <0, 0 or >0.
  static int compareVersions(std::string_view a, std::string_view b);
};

}  // namespace varnel
