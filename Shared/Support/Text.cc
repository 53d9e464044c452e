/*
 * Wraps ICU for UTF-8 text. Each function either converts to ICU's UTF-16 string, works on it and
 * converts back, or walks the bytes directly with ICU's UTF-8 macros. When ICU fails,
 * normalization returns its input unchanged and grapheme breaking falls back to one boundary per
 * byte, so a caller always gets a usable result.
 */
#include "Shared/Support/Text.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <memory>

namespace varnel::text {
namespace {

icu::UnicodeString toUnicode(std::string_view s) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

std::string toUTF8(const icu::UnicodeString& u) {
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string normalize(std::string_view s, bool composed) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* norm = composed ? icu::Normalizer2::getNFCInstance(status)
                                          : icu::Normalizer2::getNFDInstance(status);
  // Without the normalizer's data the text comes back as given instead of an error.
  // canonicallyEqual then falls back to comparing raw bytes.
  if (U_FAILURE(status)) return std::string(s);
  icu::UnicodeString result = norm->normalize(toUnicode(s), status);
  if (U_FAILURE(status)) return std::string(s);
  return toUTF8(result);
}

}  // namespace

std::string nfc(std::string_view s) { return normalize(s, true); }
std::string nfd(std::string_view s) { return normalize(s, false); }

bool canonicallyEqual(std::string_view a, std::string_view b) {
  // Texts that are equal byte for byte skip both normalizations.
  if (a == b) return true;
  return nfd(a) == nfd(b);
}

std::string lowercased(std::string_view s) {
  icu::UnicodeString u = toUnicode(s);
  u.toLower(icu::Locale::getRoot());
  return toUTF8(u);
}

bool isValidUTF8(std::string_view s) {
  int32_t i = 0;
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  auto length = static_cast<int32_t>(s.size());
  while (i < length) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    // U8_NEXT yields a negative code point for an ill-formed or truncated sequence, so one such
    // sequence makes the whole text invalid. An empty text is valid.
    if (c < 0) return false;
  }
  return true;
}

std::string trimmingWhitespace(std::string_view s) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  auto length = static_cast<int32_t>(s.size());
  int32_t start = 0;
  while (start < length) {
    int32_t next = start;
    UChar32 c;
    U8_NEXT(bytes, next, length, c);
    // Trimming stops at the first ill-formed byte just as at any other non-space, so invalid bytes
    // are never cut off.
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    start = next;
  }
  int32_t end = length;
  while (end > start) {
    int32_t prev = end;
    UChar32 c;
    // U8_PREV never steps below start, so the two scans cannot cross. A text of only white space
    // ends with start == end and gives an empty string.
    U8_PREV(bytes, start, prev, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = prev;
  }
  return std::string(s.substr(static_cast<size_t>(start), static_cast<size_t>(end - start)));
}

std::vector<std::size_t> graphemeBoundaries(std::string_view s) {
  std::vector<std::size_t> boundaries;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  UText* ut = utext_openUTF8(nullptr, s.data(), static_cast<int64_t>(s.size()), &status);
  if (U_FAILURE(status) || !it) {
    if (ut) utext_close(ut);
    // Without ICU's data every byte counts as a character; cutting still ends
    // on a boundary of the original text.
    for (std::size_t i = 0; i <= s.size(); ++i) boundaries.push_back(i);
    return boundaries;
  }
  it->setText(ut, status);
  for (int32_t pos = it->first(); pos != icu::BreakIterator::DONE; pos = it->next()) {
    boundaries.push_back(static_cast<std::size_t>(pos));
  }
  utext_close(ut);
  // Ensures the last boundary is s.size(), even if the iterator stopped short. An empty text gives
  // [0].
  if (boundaries.empty() || boundaries.back() != s.size()) boundaries.push_back(s.size());
  return boundaries;
}

// There is one more boundary than there are clusters: "ab" gives [0, 1, 2] and so a count of 2,
// and an empty text gives 0. If the ICU fallback is used, this becomes the byte count.
std::size_t graphemeCount(std::string_view s) { return graphemeBoundaries(s).size() - 1; }

}  // namespace varnel::text
