#include "platform/fskit/FSVolume.h"

#include <cstdio>

namespace varnel {

std::string FSVolumeIdentifier::uuidString() const {
  std::string text;
  text.reserve(36);
  char hex[3];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    std::snprintf(hex, sizeof hex, "%02X", static_cast<unsigned>(bytes[i]));
    text.append(hex, 2);
  }
  return text;
}

}  // namespace varnel
