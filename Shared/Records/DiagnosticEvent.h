#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "Shared/Base/Date.h"
#include "Shared/Base/JsonFields.h"

namespace varnel {

// One row of the replica's diagnostic table.
struct DiagnosticEvent {
  std::string id;
  Date timestamp;
  std::string category;
  std::string message;
  std::map<std::string, std::string> fields;

  // A JSON object with "id", "timestamp", "category", "message" and
  // "fields", in that order.
  std::string encode(DateForm form = DateForm::iso8601) const;
  // Every key is required; throws DecodingError.
  static DiagnosticEvent decode(std::string_view text, DateForm form = DateForm::iso8601);

  bool operator==(const DiagnosticEvent&) const = default;
  std::size_t hashValue() const;
};

}  // namespace varnel

template <>
struct std::hash<varnel::DiagnosticEvent> {
  std::size_t operator()(const varnel::DiagnosticEvent& e) const noexcept { return e.hashValue(); }
};
