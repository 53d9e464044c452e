#include "Varnel_Extension/Checksum/CRC64NVME.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "tests/Varnel_Extension/Checksum/PatternedBytes.h"

namespace varnel {
namespace {

using testing_support::patterned;

// Bit at a time, straight from the definition: the reference the table
// routines must agree with.
std::uint64_t bitwiseChecksum(std::string_view bytes) {
  std::uint64_t r = ~0ULL;
  for (unsigned char c : bytes) {
    r ^= c;
    for (int i = 0; i < 8; ++i) r = (r & 1) ? (r >> 1) ^ CRC64NVME::kPolynomial : r >> 1;
  }
  return ~r;
}

TEST(CRC64NVMETest, StandardCheckValuesAndWireForm) {
  EXPECT_EQ(CRC64NVME::checksum("123456789"), 0xAE8B14860A799888ULL);
  EXPECT_EQ(CRC64NVME::wireForm(0xAE8B14860A799888ULL), "rosUhgp5mIg=");
  EXPECT_EQ(CRC64NVME::checksum(""), 0u);
  EXPECT_EQ(CRC64NVME::wireForm(0), "AAAAAAAAAAA=");
  EXPECT_EQ(CRC64NVME::fromWireForm("rosUhgp5mIg="), 0xAE8B14860A799888ULL);
}

TEST(CRC64NVMETest, WireFormRejectsAnythingButEightBytes) {
  for (const char* text :
       {"", "AAAA", "AAAAAAAAAAAA", "rosUhgp5mIg", "rosUhgp5mI*=", "AAAAAAAAAAAAAA=="}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(CRC64NVME::fromWireForm(text), std::nullopt);
  }
}

TEST(CRC64NVMETest, SlicedUpdateMatchesBitwiseDefinitionAndSplitsAnywhere) {
  const std::string data = patterned(4099);
  for (std::size_t n : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 63u, 64u, 65u, 4099u}) {
    SCOPED_TRACE(n);
    std::string_view whole(data.data(), n);
    ASSERT_EQ(CRC64NVME::checksum(whole), bitwiseChecksum(whole));
    for (std::size_t cut : {std::size_t{0}, std::size_t{1}, n / 3, n / 2 + 1, n}) {
      if (cut > n) continue;
      std::uint64_t reg = CRC64NVME::kInitialRegister;
      CRC64NVME::update(whole.substr(0, cut), reg);
      CRC64NVME::update(whole.substr(cut), reg);
      EXPECT_EQ(~reg, CRC64NVME::checksum(whole)) << "cut " << cut;
    }
  }
}

// Long buffers take the folding path where the CPU has it: every length
// around its block sizes, at every alignment, must give the portable result.
TEST(CRC64NVMETest, FoldingPathMatchesSlicingForEveryShape) {
  const std::string data = patterned(70000, 3);
  for (std::size_t n : {255u, 256u, 257u, 271u, 383u, 384u, 385u, 1000u, 4096u, 65549u}) {
    for (std::size_t offset : {0u, 1u, 7u, 13u}) {
      SCOPED_TRACE(testing::Message() << n << " at " << offset);
      std::string_view piece(data.data() + offset, n);
      for (std::uint64_t start : {CRC64NVME::kInitialRegister, std::uint64_t{0x0123456789ABCDEF}}) {
        std::uint64_t fast = start;
        std::uint64_t sliced = start;
        CRC64NVME::update(piece, fast);
        CRC64NVME::updateSlicedBy8(piece, sliced);
        ASSERT_EQ(fast, sliced);
      }
      ASSERT_EQ(CRC64NVME::checksum(piece), bitwiseChecksum(piece));
    }
  }
}

TEST(CRC64NVMETest, ShiftEqualsAppendingZeros) {
  const std::string message = patterned(37);
  const std::uint64_t base = CRC64NVME::checksum(message);
  for (std::int64_t n : {0, 1, 7, 8, 9, 255, 256, 4097}) {
    SCOPED_TRACE(n);
    std::string appended = message + std::string(static_cast<std::size_t>(n), '\0');
    EXPECT_EQ(CRC64NVME::shifted(base, n), CRC64NVME::checksum(appended));
  }
  EXPECT_EQ(CRC64NVME::shifted(base, -1), base);
  EXPECT_EQ(CRC64NVME::shifted(base, INT64_MIN), base);
  EXPECT_EQ(CRC64NVME::shifted(0, 0), 0u);
}

TEST(CRC64NVMETest, HugeShiftComposesFromSmallerOnes) {
  // 2^40 + 3 zeros cannot be materialized; shifting in two steps (and in the
  // other order) must agree, and the register form must match the value form.
  const std::uint64_t base = CRC64NVME::checksum("abc");
  const std::int64_t big = (std::int64_t{1} << 40) + 3;
  const std::uint64_t once = CRC64NVME::shifted(base, big);
  EXPECT_EQ(once, CRC64NVME::shifted(CRC64NVME::shifted(base, 3), std::int64_t{1} << 40));
  EXPECT_EQ(once, CRC64NVME::shifted(CRC64NVME::shifted(base, std::int64_t{1} << 40), 3));
  std::uint64_t reg = ~base;
  CRC64NVME::advanceRegister(reg, big);
  EXPECT_EQ(~reg, once);
  EXPECT_NE(once, base);
  EXPECT_EQ(CRC64NVME::shifted(base, INT64_MAX),
            CRC64NVME::shifted(CRC64NVME::shifted(base, INT64_MAX - 1), 1));
}

// crc(A || B) from crc(A) and crc(B): shift A's checksum by |B| zero bytes and
// XOR in B's checksum minus the checksum of |B| zeros.
TEST(CRC64NVMETest, CombineByZeroShiftEqualsChecksumOfConcatenation) {
  const std::string data = patterned(70000, 7);
  for (std::size_t lenA : {0u, 1u, 7u, 8u, 9u, 64u, 65537u}) {
    for (std::size_t lenB : {0u, 1u, 7u, 8u, 9u, 64u, 4096u}) {
      SCOPED_TRACE(testing::Message() << lenA << " + " << lenB);
      std::string_view a(data.data(), lenA);
      std::string_view b(data.data() + lenA, lenB);
      const auto n = static_cast<std::int64_t>(lenB);
      std::uint64_t combined = CRC64NVME::shifted(CRC64NVME::checksum(a), n) ^
                               CRC64NVME::checksum(b) ^ CRC64NVME::shifted(0, n);
      EXPECT_EQ(combined, CRC64NVME::checksum(data.substr(0, lenA + lenB)));
    }
  }
}

}  // namespace
}  // namespace varnel
