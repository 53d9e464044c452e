/*
 * Percent-encodes outside values for paths, queries and form bodies, and decodes the escapes back.
 * The encoders share one byte test and one escape writer; the decoder accepts hex digits of either
 * case.
 */
#include "Shared/Client/PathEncoding.h"

namespace varnel {
namespace {

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void appendEscaped(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  // High nibble first, then low: the byte 0x2F becomes "%2F".
  out += kHex[c >> 4];
  out += kHex[c & 0x0f];
}

}  // namespace

std::string percentEncode(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if (isUnreserved(c)) {
      out += ch;
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

std::string encodePathSegment(std::string_view value) {
  // Dot-only segments are escaped byte by byte because "." is unreserved and percentEncode would
  // keep it: ".." becomes "%2E%2E", while "a..b" passes through unchanged.
  if (!value.empty() && value.find_first_not_of('.') == std::string_view::npos) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) appendEscaped(out, '.');
    return out;
  }
  return percentEncode(value);
}

std::string encodeQueryValue(std::string_view value) { return percentEncode(value); }

std::string percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hexValue(text[i + 1]);
      int lo = hexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // For "%2f", hi is 2 and lo is 15, giving byte 47 ("/"). A bad escape such as "%zg" falls
        // through and keeps its "%".
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

}  // namespace varnel
