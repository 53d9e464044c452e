#include "Varnel_Extension/Checksum/CRC64NVME.h"

#include <array>
#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#define VARNEL_CRC_CLMUL 1
#endif

#include "Shared/Base/Base64.h"

namespace varnel {
namespace {

using Table = std::array<std::array<std::uint64_t, 256>, 8>;
// A 64 x 64 matrix over GF(2), one column per register bit.
using Operator = std::array<std::uint64_t, 64>;
// Operator k advances a register over 2^k zero bytes. A count's bit 63 is
// never set for a positive signed count, so 63 operators cover every count.
using ZeroOperators = std::array<Operator, 63>;

Table makeTable() {
  Table t{};
  for (std::uint64_t i = 0; i < 256; ++i) {
    std::uint64_t r = i;
    for (int bit = 0; bit < 8; ++bit) r = (r & 1) ? (r >> 1) ^ CRC64NVME::kPolynomial : r >> 1;
    t[0][i] = r;
  }
  for (std::size_t k = 1; k < 8; ++k) {
    for (std::size_t i = 0; i < 256; ++i) {
      std::uint64_t prev = t[k - 1][i];
      t[k][i] = (prev >> 8) ^ t[0][prev & 0xFF];
    }
  }
  return t;
}

const Table& table() {
  static const Table* t = new Table(makeTable());
  return *t;
}

std::uint64_t apply(const Operator& op, std::uint64_t reg) {
  std::uint64_t out = 0;
  while (reg != 0) {
    out ^= op[static_cast<unsigned>(std::countr_zero(reg))];
    reg &= reg - 1;
  }
  return out;
}

Operator square(const Operator& op) {
  Operator sq{};
  for (std::size_t j = 0; j < 64; ++j) sq[j] = apply(op, op[j]);
  return sq;
}

ZeroOperators makeZeroOperators() {
  Operator oneBit{};
  oneBit[0] = CRC64NVME::kPolynomial;
  for (std::size_t j = 1; j < 64; ++j) oneBit[j] = 1ULL << (j - 1);
  Operator op = square(square(square(oneBit)));  // one zero byte
  ZeroOperators ops{};
  ops[0] = op;
  for (std::size_t k = 1; k < ops.size(); ++k) ops[k] = square(ops[k - 1]);
  return ops;
}

const ZeroOperators& zeroOperators() {
  static const ZeroOperators* ops = new ZeroOperators(makeZeroOperators());
  return *ops;
}

std::uint64_t loadLittleEndian64(const unsigned char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

void updateBytes(const unsigned char* p, std::size_t n, std::uint64_t& reg) {
  const Table& t = table();
  std::uint64_t r = reg;
  while (n >= 8) {
    r ^= loadLittleEndian64(p);
    r = t[7][r & 0xFF] ^ t[6][(r >> 8) & 0xFF] ^ t[5][(r >> 16) & 0xFF] ^ t[4][(r >> 24) & 0xFF] ^
        t[3][(r >> 32) & 0xFF] ^ t[2][(r >> 40) & 0xFF] ^ t[1][(r >> 48) & 0xFF] ^ t[0][r >> 56];
    p += 8;
    n -= 8;
  }
  while (n-- > 0) r = (r >> 8) ^ t[0][(r ^ *p++) & 0xFF];
  reg = r;
}

#if VARNEL_CRC_CLMUL
// x^n mod P in the reflected form (bit i stands for x^(63-i)).
std::uint64_t xPowModP(unsigned n) {
  std::uint64_t v = 1ULL << 63;
  while (n-- > 0) v = (v & 1) ? (v >> 1) ^ CRC64NVME::kPolynomial : v >> 1;
  return v;
}

// Folding a 128-bit lane forward by D bits multiplies its high-degree half
// (the low 64 bits, reflected) by x^(D+64) and its low-degree half by x^D.
// A carry-less product of two reflected 64-bit values comes out one degree
// short in the 128-bit reflected form, so the constants carry one x less.
struct FoldConstants {
  std::uint64_t by128Lo, by128Hi, by1024Lo, by1024Hi;
};

const FoldConstants& foldConstants() {
  static const FoldConstants* c = new FoldConstants{xPowModP(128 + 64 - 1), xPowModP(128 - 1),
                                                    xPowModP(1024 + 64 - 1), xPowModP(1024 - 1)};
  return *c;
}

bool cpuHasClmul() {
  static const bool has = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return has;
}

__attribute__((target("pclmul,sse4.1"))) inline __m128i fold(__m128i acc, __m128i k, __m128i next) {
  return _mm_xor_si128(
      _mm_xor_si128(_mm_clmulepi64_si128(acc, k, 0x00), _mm_clmulepi64_si128(acc, k, 0x11)), next);
}

// Folds whole 128-byte blocks (at least two of them) into eight lanes, then
// into one, then finishes the last 16 bytes with the table: the folded
// value is congruent to the message modulo P, so its CRC from a zero
// register is the message's register. Returns the bytes consumed.
__attribute__((target("pclmul,sse4.1"))) std::size_t foldBlocks(const unsigned char* p,
                                                                std::size_t n, std::uint64_t& reg) {
  const FoldConstants& c = foldConstants();
  const __m128i k1024 =
      _mm_set_epi64x(static_cast<long long>(c.by1024Hi), static_cast<long long>(c.by1024Lo));
  const __m128i k128 =
      _mm_set_epi64x(static_cast<long long>(c.by128Hi), static_cast<long long>(c.by128Lo));
  const unsigned char* const start = p;
  __m128i x[8];
  for (int i = 0; i < 8; ++i) x[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
  // The register enters as an XOR over the first eight bytes.
  x[0] = _mm_xor_si128(x[0], _mm_cvtsi64_si128(static_cast<long long>(reg)));
  p += 128;
  n -= 128;
  while (n >= 128) {
    for (int i = 0; i < 8; ++i) {
      x[i] = fold(x[i], k1024, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i)));
    }
    p += 128;
    n -= 128;
  }
  __m128i acc = x[0];
  for (int i = 1; i < 8; ++i) acc = fold(acc, k128, x[i]);
  while (n >= 16) {
    acc = fold(acc, k128, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    p += 16;
    n -= 16;
  }
  alignas(16) unsigned char folded[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(folded), acc);
  std::uint64_t r = 0;
  updateBytes(folded, sizeof folded, r);
  reg = r;
  return static_cast<std::size_t>(p - start);
}
#endif

void updateFast(const unsigned char* p, std::size_t n, std::uint64_t& reg) {
#if VARNEL_CRC_CLMUL
  if (n >= 256 && cpuHasClmul()) {
    std::size_t used = foldBlocks(p, n, reg);
    p += used;
    n -= used;
  }
#endif
  updateBytes(p, n, reg);
}

}  // namespace

void CRC64NVME::update(std::span<const std::byte> bytes, std::uint64_t& reg) {
  updateFast(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), reg);
}

void CRC64NVME::update(std::string_view bytes, std::uint64_t& reg) {
  updateFast(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), reg);
}

void CRC64NVME::updateSlicedBy8(std::string_view bytes, std::uint64_t& reg) {
  updateBytes(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), reg);
}

void CRC64NVME::advanceRegister(std::uint64_t& reg, std::int64_t zeroBytes) {
  if (zeroBytes <= 0) return;
  const ZeroOperators& ops = zeroOperators();
  auto n = static_cast<std::uint64_t>(zeroBytes);
  while (n != 0) {
    reg = apply(ops[static_cast<unsigned>(std::countr_zero(n))], reg);
    n &= n - 1;
  }
}

void CRC64NVME::shift(std::uint64_t& checksum, std::int64_t zeroBytes) {
  if (zeroBytes <= 0) return;
  std::uint64_t reg = ~checksum;
  advanceRegister(reg, zeroBytes);
  checksum = ~reg;
}

std::uint64_t CRC64NVME::shifted(std::uint64_t checksum, std::int64_t zeroBytes) {
  shift(checksum, zeroBytes);
  return checksum;
}

std::uint64_t CRC64NVME::checksum(std::string_view bytes) {
  std::uint64_t reg = kInitialRegister;
  update(bytes, reg);
  return ~reg;
}

std::string CRC64NVME::wireForm(std::uint64_t checksum) {
  std::string bytes(8, '\0');
  for (int i = 7; i >= 0; --i) {
    bytes[static_cast<std::size_t>(i)] = static_cast<char>(checksum & 0xFF);
    checksum >>= 8;
  }
  return base64::encode(bytes);
}

std::optional<std::uint64_t> CRC64NVME::fromWireForm(std::string_view text) {
  std::optional<std::string> bytes = base64::decode(text);
  if (!bytes || bytes->size() != 8) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : *bytes) v = (v << 8) | static_cast<unsigned char>(c);
  return v;
}

}  // namespace varnel
