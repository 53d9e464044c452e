/*
 * Checks that concat joins C strings, std::string and string_view pieces in order, keeps embedded
 * NUL bytes, and gives an empty string for no pieces or empty ones.
 */
#include "Shared/Base/Concat.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace varnel {
namespace {

TEST(Concat, JoinsEveryKindOfPieceInOrderAndKeepsEveryByte) {
  const std::string name = "file";
  const std::string withNul("a\0b", 3);
  EXPECT_EQ(concat(".", name, std::string_view(".tmp")), ".file.tmp");
  EXPECT_EQ(concat("n", std::to_string(42)), "n42");
  EXPECT_EQ(concat(withNul, ""), withNul);
  EXPECT_EQ(concat(), "");
  EXPECT_EQ(concat(std::string(), ""), "");
}

}  // namespace
}  // namespace varnel
