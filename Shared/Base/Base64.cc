/*
 * Converts bytes to and from base64 text. A 256-entry table, built at compile time from the
 * alphabet, maps each character back to its 6-bit value and every other byte to -1. With it,
 * decode can refuse stray characters, '=' included, with one lookup. encode handles whole 3-byte
 * groups, then a 1- or 2-byte tail with padding; encodeURL rewrites encode's output rather than
 * encoding again.
 */
#include "Shared/Base/Base64.h"

#include <array>
#include <cstdint>

namespace varnel::base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int, 256> makeTable() {
  std::array<int, 256> t{};
  for (int& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
  return t;
}
constexpr std::array<int, 256> kTable = makeTable();

}  // namespace

std::string encode(std::string_view bytes) {
  std::string out;
  // Four characters for each started group of three bytes, e.g. 2 bytes reserve (2+2)/3*4 = 4.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) |
                      (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                      static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    // Two-byte tail, e.g. "Ma" (0x4D 0x61): v is 0x4D6100, its top three 6-bit groups 19, 22 and 4
    // give "TWE", and one '=' follows.
    std::uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) |
                      (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::optional<std::string> decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int pad = 0;
    if (last) {
      // Padding is recognised only in the final quartet: "xx==" gives 2 and "xxx=" gives 1. An '='
      // anywhere else reaches the table, finds -1 and fails.
      if (text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    }
    std::uint32_t v = 0;
    for (int j = 0; j < 4; ++j) {
      char c = text[i + static_cast<size_t>(j)];
      int d;
      if (j >= 4 - pad) {
        if (c != '=') return std::nullopt;
        d = 0;
      } else {
        d = kTable[static_cast<unsigned char>(c)];
        if (d < 0) return std::nullopt;
      }
      v = (v << 6) | static_cast<std::uint32_t>(d);
    }
    out += static_cast<char>((v >> 16) & 0xFF);
    // Each '=' removes one output byte, so "TWE=" decodes to the two bytes "Ma".
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(v & 0xFF);
  }
  return out;
}

std::string encodeURL(std::string_view bytes) {
  std::string out;
  for (char c : encode(bytes)) {
    if (c == '+') {
      out += '-';
    } else if (c == '/') {
      out += '_';
    } else if (c != '=') {
      out += c;
    }
  }
  return out;
}

}  // namespace varnel::base64
