/*
 * Parses the update feed, one JSON object, into an UpdateItem and orders build strings. parse
 * reads the document with comments allowed and exceptions off, then checks each key in a fixed
 * order, so the error names the first bad key. compareVersions splits each build at dots, drops
 * trailing "0" parts, and compares part by part. Numeric parts compare by value without
 * conversion. Text parts sort after every number.
 */
#include "platform/updates/UpdateFeed.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <nlohmann/json.hpp>
#include <vector>

#include "Shared/Base/Concat.h"
#include "platform/updates/UpdateError.h"

namespace varnel {
namespace {

template <typename... Pieces>
[[noreturn]] void refuseFeed(const Pieces&... pieces) {
  // Each refusal carries feedFailed, so callers tell a bad feed from other update errors.
  throw UpdateError(UpdateError::feedFailed,
                    concat("The update feed is not valid: ", pieces..., "."));
}

std::string requiredText(const nlohmann::json& feed, const char* key) {
  auto it = feed.find(key);
  // An empty string is refused like a missing key, so every required field has at least one
  // character.
  if (it == feed.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
    refuseFeed(std::string("\""), key, "\" is missing or not text");
  }
  return it->get<std::string>();
}

bool isLowerHex(const std::string& text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Splits at every dot and keeps empty parts: "1." gives "1" and "", and "" gives one empty part.
// The loop runs while start <= size, so the last part after the final dot is pushed too.
std::vector<std::string_view> components(std::string_view version) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= version.size()) {
    std::size_t dot = version.find('.', start);
    if (dot == std::string_view::npos) dot = version.size();
    parts.push_back(version.substr(start, dot - start));
    start = dot + 1;
  }
  // Trailing zero components do not make a version newer: "1.2" == "1.2.0".
  while (parts.size() > 1 && parts.back() == "0") parts.pop_back();
  return parts;
}

bool isNumber(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isdigit(static_cast<unsigned char>(c));
  });
}

int compareComponent(std::string_view a, std::string_view b) {
  const bool aNumber = isNumber(a);
  const bool bNumber = isNumber(b);
  if (aNumber && bNumber) {
    // Compare without converting, so no length of digits overflows.
    a.remove_prefix(std::min(a.find_first_not_of('0'), a.size()));
    b.remove_prefix(std::min(b.find_first_not_of('0'), b.size()));
    // Once leading zeros are gone, more digits means a larger number: "10" against "9" gives 1 on
    // length alone.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
  }
  // A number sorts before text: "1.2a" against "1.2" compares "2a" with "2" and gives 1.
  if (aNumber != bNumber) return aNumber ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

}  // namespace

UpdateItem UpdateFeed::parse(std::string_view json) {
  // The last two arguments turn exceptions off and allow comments. Malformed input comes back as a
  // discarded value, which the next line refuses.
  nlohmann::json feed = nlohmann::json::parse(json, nullptr, false, true);
  if (feed.is_discarded() || !feed.is_object()) refuseFeed("it is not a JSON object");

  UpdateItem item;
  item.displayVersionString = requiredText(feed, "version");
  item.versionString = requiredText(feed, "build");
  item.archiveURL = requiredText(feed, "url");
  if (item.archiveURL.rfind("https://", 0) != 0) refuseFeed("\"url\" is not an https address");

  auto length = feed.find("length");
  // Only an unsigned integer passes: -1 and 12.0 are refused, and so is 0.
  if (length == feed.end() || !length->is_number_unsigned() || length->get<std::uint64_t>() == 0) {
    refuseFeed("\"length\" is missing or not a positive whole number");
  }
  item.length = length->get<std::uint64_t>();

  item.sha256 = requiredText(feed, "sha256");
  // Upper-case hex is folded first, so "ABCD…" is accepted and stored in lower case.
  std::transform(item.sha256.begin(), item.sha256.end(), item.sha256.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (item.sha256.size() != 64 || !isLowerHex(item.sha256))
    refuseFeed("\"sha256\" is not 64 hex digits");

  item.edSignature = requiredText(feed, "edSignature");
  return item;
}

int UpdateFeed::compareVersions(std::string_view a, std::string_view b) {
  const std::vector<std::string_view> left = components(a);
  const std::vector<std::string_view> right = components(b);
  const std::size_t n = std::max(left.size(), right.size());
  for (std::size_t i = 0; i < n; ++i) {
    // The shorter list is padded with "0", so "1.2" against "1.2.1" compares "0" with "1" and
    // gives -1.
    const std::string_view x = i < left.size() ? left[i] : std::string_view("0");
    const std::string_view y = i < right.size() ? right[i] : std::string_view("0");
    if (int c = compareComponent(x, y); c != 0) return c;
  }
  return 0;
}

}  // namespace varnel
