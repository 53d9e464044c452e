/*
 * Shapes text for the client's error paths: cutting it to a number of user-perceived characters,
 * replacing secrets with a marker, and measuring elapsed time in whole monotonic milliseconds.
 */
#include "Shared/Client/ClientText.h"

#include <vector>

#include "Shared/Support/Text.h"

namespace varnel::client_text {

std::string prefixCharacters(std::string_view text, std::size_t count) {
  if (text.size() <= count) return std::string(text);  // never more bytes than characters
  std::vector<std::size_t> boundaries = text::graphemeBoundaries(text);
  // Text with no more than count characters is returned whole; otherwise boundaries[count] is
  // taken as the byte end of the first count characters.
  if (boundaries.size() <= count + 1) return std::string(text);
  return std::string(text.substr(0, boundaries[count]));
}

std::string redactingSecrets(std::string text, std::initializer_list<std::string_view> secrets) {
  static constexpr std::string_view kRedacted = "[redacted]";
  for (std::string_view secret : secrets) {
    if (secret.empty()) continue;
    for (std::size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + kRedacted.size())) {
      text.replace(at, secret.size(), kRedacted);
    }
  }
  return text;
}

std::int64_t millisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

}  // namespace varnel::client_text
