/*
 * Reads typed fields out of parsed JSON objects for record decoders. Each public reader pairs
 * present() or required(), which find the key, with a type checker that throws DecodingError
 * naming the key. Optional readers give nothing only when the key is missing or null; a present
 * value of the wrong type still throws. parse screens the raw text for nesting depth before
 * nlohmann's parser sees it, with exceptions off.
 */
#include "Shared/Base/JsonFields.h"

#include <cmath>
#include <limits>

namespace varnel::json_fields {
namespace {

const Json* present(const Json& obj, const char* key) {
  auto it = obj.find(key);
  // A JSON null counts as absent, so {"k": null} reads like a missing "k".
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

const Json& required(const Json& obj, const char* key) {
  const Json* value = present(obj, key);
  if (!value) throw DecodingError(std::string("missing key ") + key);
  return *value;
}

std::string stringValue(const Json& v, const char* key) {
  if (!v.is_string()) throw DecodingError(std::string("expected text for ") + key);
  return v.get<std::string>();
}

std::int64_t int64Value(const Json& v, const char* key) {
  // Non-negative integers parse as unsigned, so they are checked against the int64 maximum first
  // and 9223372036854775808 is refused. A number with a fraction, such as 1.5, is neither kind and
  // throws.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      throw DecodingError(std::string("integer out of range for ") + key);
    }
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  throw DecodingError(std::string("expected an integer for ") + key);
}

bool boolValue(const Json& v, const char* key) {
  if (!v.is_boolean()) throw DecodingError(std::string("expected a boolean for ") + key);
  return v.get<bool>();
}

Date dateValue(const Json& v, const char* key, DateForm form) {
  if (form == DateForm::iso8601) {
    std::optional<Date> date = Date::parseISO8601(stringValue(v, key));
    if (!date) throw DecodingError(std::string("malformed date for ") + key);
    return *date;
  }
  // Any JSON number is accepted here: 0 is 2001-01-01T00:00:00Z, and a negative value lies before
  // it.
  if (!v.is_number()) throw DecodingError(std::string("expected a number for ") + key);
  double seconds = v.get<double>();
  if (!std::isfinite(seconds)) throw DecodingError(std::string("malformed date for ") + key);
  return Date::fromReferenceSeconds(seconds);
}

// Whether brackets outside strings nest deeper than `limit`; unbalanced
// text is left to the parser to refuse.
bool nestsDeeperThan(std::string_view text, int limit) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      // Skips the escaped character, so \" inside a string does not end it.
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // With limit 64, the 65th open bracket returns at once. Closing brackets may drive depth
      // negative on unbalanced text, which the parser then refuses.
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

}  // namespace

const Json& requireObject(const Json& value, std::string_view what) {
  // Returns the same value, so a caller can check and read in one expression.
  if (!value.is_object()) throw DecodingError("expected an object for " + std::string(what));
  return value;
}

Json parse(std::string_view text) {
  if (nestsDeeperThan(text, kMostNesting)) throw DecodingError("JSON nested too deeply");
  // With no callback and no exceptions, a parse error yields a discarded value, tested next.
  Json value = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) throw DecodingError("malformed JSON");
  return value;
}

std::string requiredString(const Json& obj, const char* key) {
  return stringValue(required(obj, key), key);
}

std::optional<std::string> optionalString(const Json& obj, const char* key) {
  const Json* v = present(obj, key);
  if (!v) return std::nullopt;
  return stringValue(*v, key);
}

std::int64_t requiredInt64(const Json& obj, const char* key) {
  return int64Value(required(obj, key), key);
}

std::optional<std::int64_t> optionalInt64(const Json& obj, const char* key) {
  const Json* v = present(obj, key);
  if (!v) return std::nullopt;
  return int64Value(*v, key);
}

bool requiredBool(const Json& obj, const char* key) { return boolValue(required(obj, key), key); }

std::optional<bool> optionalBool(const Json& obj, const char* key) {
  const Json* v = present(obj, key);
  if (!v) return std::nullopt;
  return boolValue(*v, key);
}

Date requiredDate(const Json& obj, const char* key, DateForm form) {
  return dateValue(required(obj, key), key, form);
}

std::optional<Date> optionalDate(const Json& obj, const char* key, DateForm form) {
  const Json* v = present(obj, key);
  if (!v) return std::nullopt;
  return dateValue(*v, key, form);
}

Json encodeDate(Date date, DateForm form) {
  // Gives a JSON string for iso8601 and a JSON number otherwise, matching what dateValue reads
  // back.
  if (form == DateForm::iso8601) return date.iso8601();
  return date.referenceSeconds();
}

}  // namespace varnel::json_fields
