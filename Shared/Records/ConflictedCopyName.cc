#include "Shared/Records/ConflictedCopyName.h"

#include <regex>

#include "Shared/Support/Text.h"

namespace varnel {
namespace {

struct Split {
  std::string base;
  std::string extension;
};

// A long name could exhaust std::regex's recursion; no real file name is
// this long, and a failure counts as no match anyway.
constexpr size_t kLongestMatchedName = 4096;

Split split(std::string_view name) {
  if (name.size() <= kLongestMatchedName) {
    static const std::regex suffix(
        R"((.+) \((?:[^()]*'s )?conflicted copy [0-9]{4}-[0-9]{2}-[0-9]{2}(?: [0-9]+)?\)(\.[^.]*)?)");
    try {
      std::match_results<std::string_view::const_iterator> m;
      if (std::regex_match(name.begin(), name.end(), m, suffix)) {
        return {m[1].str(), m[2].matched ? m[2].str() : std::string()};
      }
    } catch (const std::regex_error&) {
      // A name too complex for the pattern is no conflicted copy, as a name
      // too long is. Not logged: every lookup of that name would log again.
    }
  }
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {std::string(name), {}};
  return {std::string(name.substr(0, dot)), std::string(name.substr(dot))};
}

std::string cleanOwner(const std::optional<std::string>& owner) {
  std::string cleaned;
  for (char c : owner.value_or("")) {
    if (c == '/' || c == ':') {
      cleaned += '-';
    } else if (c != '(' && c != ')') {
      cleaned += c;
    }
  }
  return text::trimmingWhitespace(cleaned);
}

}  // namespace

std::string conflictedCopyName(std::string_view name, const std::optional<std::string>& owner,
                               Date date, const std::set<std::string>& existing) {
  Split parts = split(name);
  std::string cleaned = cleanOwner(owner);
  std::string label = cleaned.empty() ? "conflicted copy" : cleaned + "'s conflicted copy";
  std::string day = date.localDay();
  std::vector<size_t> bounds = text::graphemeBoundaries(parts.base);

  const std::string stem = " (" + label + " " + day;

  for (long n = 1;; ++n) {
    // Appended rather than `" " + std::to_string(n)`: GCC 12 at -O3 reports a
    // false -Wrestrict for the insert at the front of a temporary string.
    std::string tail = stem;
    if (n > 1) tail.append(" ").append(std::to_string(n));
    tail.append(")").append(parts.extension);
    // Drop whole characters from the end of the base while base and tail
    // together are 256 bytes or more.
    size_t keep = bounds.size() - 1;
    while (keep > 0 && bounds[keep] + tail.size() >= 256) --keep;
    std::string candidate = parts.base.substr(0, bounds[keep]) + tail;
    if (existing.count(text::lowercased(candidate)) == 0) return candidate;
  }
}

std::string conflictedCopyNameAmong(std::string_view name, const std::optional<std::string>& owner,
                                    const std::vector<std::string>& siblings) {
  std::set<std::string> existing;
  for (const std::string& sibling : siblings) existing.insert(text::lowercased(sibling));
  return conflictedCopyName(name, owner, Date::now(), existing);
}

}  // namespace varnel
