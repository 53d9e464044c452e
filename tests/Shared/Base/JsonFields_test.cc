/*
 * Checks that parsing rejects nesting deeper than kMostNesting with DecodingError, counting arrays
 * and objects alike, while brackets inside strings are not counted.
 */
#include "Shared/Base/JsonFields.h"

#include <gtest/gtest.h>

#include <string>

#include "Shared/Base/Error.h"

namespace varnel {
namespace {

// Wraps inner in depth brackets on each side, so nested(2) gives [[1]].
std::string nested(int depth, const std::string& inner = "1") {
  return std::string(static_cast<std::size_t>(depth), '[') + inner +
         std::string(static_cast<std::size_t>(depth), ']');
}

TEST(JsonFieldsTest, NestingIsBoundedOutsideStringsOnly) {
  const int limit = json_fields::kMostNesting;
  struct Case {
    const char* name;
    std::string text;
    bool accepted;
  } cases[] = {
      {"at the limit", nested(limit), true},
      {"one past the limit", nested(limit + 1), false},
      {"objects count too", std::string(limit, '[') + R"({"a":{"b":1}})" + std::string(limit, ']'),
       false},
      {"brackets inside a string", R"({"name":")" + std::string(1000, '[') + R"("})", true},
      {"an escaped quote keeps the string open",
       R"({"name":"\")" + std::string(1000, '{') + R"("})", true},
      {"an unclosed flood", std::string(10'000'000, '['), false},
  };
  // The objects case reaches the limit plus two; the escaped-quote case fails only if the escape
  // closed the string, since its thousand braces would then count; the unclosed flood of ten
  // million brackets must be refused.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.accepted) {
      EXPECT_NO_THROW(json_fields::parse(c.text));
    } else {
      EXPECT_THROW(json_fields::parse(c.text), DecodingError);
    }
  }
}

}  // namespace
}  // namespace varnel
