#pragma once

// Strict readers for the fields of a JSON object. A required key must be there
// with the right JSON type; an optional key may be missing or null. Any
// mismatch throws DecodingError so callers never see a half-read record.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "Shared/Base/Date.h"
#include "Shared/Base/Error.h"

namespace varnel {

using Json = nlohmann::json;

// How dates appear in a JSON document.
enum class DateForm {
  iso8601,           // service replies and descriptors: 2024-05-01T12:30:00Z
  referenceSeconds,  // a coder with no date form: seconds since 2001-01-01
};

namespace json_fields {

const Json& requireObject(const Json& value, std::string_view what);
// Arrays and objects nested deeper than this are refused before parsing:
// no document of this system comes near it, and a deep one costs memory
// and stack out of all proportion to its size.
inline constexpr int kMostNesting = 64;

// Parses text as JSON; malformed text, or nesting deeper than kMostNesting,
// throws DecodingError.
Json parse(std::string_view text);

std::string requiredString(const Json& obj, const char* key);
std::optional<std::string> optionalString(const Json& obj, const char* key);
std::int64_t requiredInt64(const Json& obj, const char* key);
std::optional<std::int64_t> optionalInt64(const Json& obj, const char* key);
bool requiredBool(const Json& obj, const char* key);
std::optional<bool> optionalBool(const Json& obj, const char* key);
Date requiredDate(const Json& obj, const char* key, DateForm form);
std::optional<Date> optionalDate(const Json& obj, const char* key, DateForm form);
Json encodeDate(Date date, DateForm form);

// Enumerations: `fromText` gives nothing for an unlisted text, which fails the read.
template <typename E, typename F>
E requiredEnum(const Json& obj, const char* key, F fromText) {
  std::string text = requiredString(obj, key);
  std::optional<E> value = fromText(text);
  if (!value) throw DecodingError(std::string("unknown value for ") + key);
  return *value;
}

template <typename E, typename F>
std::optional<E> optionalEnum(const Json& obj, const char* key, F fromText) {
  std::optional<std::string> text = optionalString(obj, key);
  if (!text) return std::nullopt;
  std::optional<E> value = fromText(*text);
  if (!value) throw DecodingError(std::string("unknown value for ") + key);
  return value;
}

}  // namespace json_fields
}  // namespace varnel
