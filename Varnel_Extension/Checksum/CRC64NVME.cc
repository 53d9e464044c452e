#include "Varnel_Extension/Checksum/CRC64NVME.h"

#include <array>
#include <bit>
#include <cstring>

#include "Shared/Support/Base64.h"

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
    r = t[7][r & 0xFF] ^ t[6][(r >> 8) & 0xFF] ^ t[5][(r >> 16) & 0xFF] ^
        t[4][(r >> 24) & 0xFF] ^ t[3][(r >> 32) & 0xFF] ^ t[2][(r >> 40) & 0xFF] ^
        t[1][(r >> 48) & 0xFF] ^ t[0][r >> 56];
    p += 8;
    n -= 8;
  }
  while (n-- > 0) r = (r >> 8) ^ t[0][(r ^ *p++) & 0xFF];
  reg = r;
}

}  // namespace

void CRC64NVME::update(std::span<const std::byte> bytes, std::uint64_t& reg) {
  updateBytes(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), reg);
}

void CRC64NVME::update(std::string_view bytes, std::uint64_t& reg) {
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
