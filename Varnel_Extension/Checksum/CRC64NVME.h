#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace varnel {

// CRC-64/NVME (reflected polynomial 0x9A6C9329AC4BC9B5, initial register all
// ones, final XOR all ones): the checksum the service keeps for every content
// version. "123456789" gives 0xAE8B14860A799888; no bytes give 0.
//
// Two kinds of value appear: a register (the running state, starting at
// kInitialRegister) and a finished checksum (the register complemented).
// `update` and `advanceRegister` work on registers; everything else takes and
// returns checksums. All functions are thread-safe; the tables are built
// once on first use and then only read.
class CRC64NVME {
 public:
  static constexpr std::uint64_t kPolynomial = 0x9A6C9329AC4BC9B5ULL;
  static constexpr std::uint64_t kInitialRegister = ~0ULL;

  CRC64NVME() = delete;

  // Advances the register over the bytes. Long buffers are folded with
  // carry-less multiplication where the CPU has it (x86-64 PCLMULQDQ), the
  // rest with slicing by 8; both give the same register.
  static void update(std::span<const std::byte> bytes, std::uint64_t& reg);
  static void update(std::string_view bytes, std::uint64_t& reg);
  // The portable path alone, for tests and benchmarks.
  static void updateSlicedBy8(std::string_view bytes, std::uint64_t& reg);

  // Advances the register over n zero bytes without reading them; cost is one
  // operator application per set bit of n. n of 0 or less changes nothing.
  static void advanceRegister(std::uint64_t& reg, std::int64_t zeroBytes);

  // Replaces the checksum by that of the same message followed by n zero
  // bytes. n of 0 or less changes nothing.
  static void shift(std::uint64_t& checksum, std::int64_t zeroBytes);
  static std::uint64_t shifted(std::uint64_t checksum, std::int64_t zeroBytes);

  // The checksum of the bytes, from the initial register.
  static std::uint64_t checksum(std::string_view bytes);

  // The form the service speaks: the 8 bytes, most significant first, in
  // standard base64 (12 characters).
  static std::string wireForm(std::uint64_t checksum);
  // Nothing unless the text is base64 of exactly 8 bytes.
  static std::optional<std::uint64_t> fromWireForm(std::string_view text);
};

}  // namespace varnel
