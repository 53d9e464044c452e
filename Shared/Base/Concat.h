#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace varnel {

// The pieces (literals, strings, string views) joined into one string that is
// allocated once.
//
// Also the way to put a literal before a computed string: at -O3 GCC 12
// reports a false -Wrestrict for `"literal" + <temporary std::string>`
// (GCC bug 105329), so code that would write that writes concat() instead.
template <typename... Pieces>
std::string concat(const Pieces&... pieces) {
  const std::array<std::string_view, sizeof...(Pieces)> views{std::string_view(pieces)...};
  std::size_t size = 0;
  for (std::string_view view : views) size += view.size();
  std::string joined;
  joined.reserve(size);
  for (std::string_view view : views) joined.append(view);
  return joined;
}

}  // namespace varnel
