#pragma once

// Text helpers of the client's error paths.
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace varnel::client_text {

// The first `count` user-perceived characters of valid UTF-8 text.
std::string prefixCharacters(std::string_view text, std::size_t count);

// `text` with every occurrence of each non-empty secret replaced by
// "[redacted]": a service that echoes a token back in an error body must not
// carry it into an error message or a log line.
std::string redactingSecrets(std::string text, std::initializer_list<std::string_view> secrets);

// Whole milliseconds since `start` on the monotonic clock.
std::int64_t millisecondsSince(std::chrono::steady_clock::time_point start);

}  // namespace varnel::client_text
