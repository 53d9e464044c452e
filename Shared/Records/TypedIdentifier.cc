/*
 * Builds prefixed identifiers in the layout of a UUID version 7: 48 bits of millisecond time,
 * version and variant bits, then random bits, written as 26 base32 characters. The time comes
 * first and the alphabet is in ascending character order, so identifiers of one prefix sort by
 * creation time. It also checks an identifier's shape and makes random version 4 UUID text. Random
 * bytes come from OpenSSL's RAND_bytes; a failure throws with OpenSSL's error code.
 */
#include "Shared/Records/TypedIdentifier.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <cmath>
#include <cstdio>

#include "Shared/Base/Error.h"

namespace varnel {
namespace {

constexpr char kAlphabet[] = "0123456789abcdefghjkmnpqrstvwxyz";

template <size_t N>
void secureRandom(std::array<std::uint8_t, N>& out) {
  if (RAND_bytes(out.data(), static_cast<int>(N)) != 1) {
    throw OSStatusError(static_cast<std::int64_t>(ERR_get_error()));
  }
}

}  // namespace

std::string makeIdentifier(std::string_view prefix, Date date,
                           const std::array<std::uint8_t, 10>& r) {
  double ms = std::trunc(date.secondsSince1970() * 1000.0);
  // Times before 1970 become zero; only the low 48 bits of the millisecond count go into the first
  // six bytes.
  std::uint64_t t = ms <= 0 ? 0 : static_cast<std::uint64_t>(ms);
  std::array<std::uint8_t, 16> b{};
  for (int i = 0; i < 6; ++i)
    b[static_cast<size_t>(i)] = static_cast<std::uint8_t>(t >> (8 * (5 - i)));
  // Version nibble 7 over r[0]'s low four bits, and the variant bits 10 over r[2]'s low six, so 74
  // of the 80 given random bits are kept.
  b[6] = static_cast<std::uint8_t>(0x70 | (r[0] & 0x0F));
  b[7] = r[1];
  b[8] = static_cast<std::uint8_t>(0x80 | (r[2] & 0x3F));
  for (size_t i = 0; i < 7; ++i) b[9 + i] = r[3 + i];

  // 130 bits: two zero bits, then the 128 bits most significant first, read
  // in groups of five from the front.
  std::string out(prefix);
  out += '_';
  for (int group = 0; group < 26; ++group) {
    int value = 0;
    for (int k = 0; k < 5; ++k) {
      // Example: group 0 reads bits -2, -1, 0, 1 and 2, so its two leading bits are zero and its
      // value is at most 7; group 25 ends at bit 127.
      int bit = group * 5 + k - 2;  // index into the 128 bits
      int v = 0;
      if (bit >= 0) v = (b[static_cast<size_t>(bit / 8)] >> (7 - bit % 8)) & 1;
      value = (value << 1) | v;
    }
    out += kAlphabet[value];
  }
  return out;
}

std::string makeIdentifier(std::string_view prefix, Date date) {
  std::array<std::uint8_t, 10> random{};
  secureRandom(random);
  return makeIdentifier(prefix, date, random);
}

bool isWellFormedIdentifier(std::string_view identifier, std::string_view prefix) {
  if (identifier.size() != prefix.size() + 1 + 26) return false;
  if (identifier.substr(0, prefix.size()) != prefix || identifier[prefix.size()] != '_') {
    return false;
  }
  std::string_view body = identifier.substr(prefix.size() + 1);
  // The first character carries the two zero pad bits, so it can only be 0 to 7.
  if (body[0] < '0' || body[0] > '7') return false;
  for (char c : body) {
    if (std::string_view(kAlphabet).find(c) == std::string_view::npos) return false;
  }
  return true;
}

std::string makeUUIDString() {
  std::array<std::uint8_t, 16> b{};
  secureRandom(b);
  // Version 4 and variant bits 10, leaving 122 random bits.
  b[6] = static_cast<std::uint8_t>(0x40 | (b[6] & 0x0F));
  b[8] = static_cast<std::uint8_t>(0x80 | (b[8] & 0x3F));
  // 32 hex digits and four hyphens make 36 characters, plus the terminating null.
  char buf[37];
  std::snprintf(buf, sizeof buf,
                "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return buf;
}

}  // namespace varnel
