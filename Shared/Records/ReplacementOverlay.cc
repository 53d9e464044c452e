/*
 * Maintains the dirty-range list of a replacement overlay and computes which bytes still come from
 * the source. insertDirtyRange and truncate both rebuild the list into a fresh vector, keeping it
 * sorted and free of touching ranges. cleanRanges relies on that order to find the gaps inside a
 * window. encode and decode store the list as a JSON array of [start, end] pairs.
 */
#include "Shared/Records/ReplacementOverlay.h"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

namespace varnel {

void ReplacementOverlay::insertDirtyRange(ByteRange range) {
  std::int64_t a = range.start;
  std::int64_t b = range.end;
  // An empty or inverted range adds nothing.
  if (a >= b) return;
  std::vector<ByteRange> merged;
  merged.reserve(dirtyRanges.size() + 1);
  bool placed = false;
  for (const ByteRange& r : dirtyRanges) {
    // The test is strict, so a range ending exactly at a touches the new one and is merged: [0,10)
    // plus [10,20) gives [0,20).
    if (r.end < a) {
      merged.push_back(r);
    } else if (r.start > b) {
      // The first range lying wholly after the new one receives the merged range in front of it,
      // which keeps the list sorted.
      if (!placed) {
        merged.push_back({a, b});
        placed = true;
      }
      merged.push_back(r);
    } else {
      // An overlapping or touching range is absorbed, and scanning continues because later ranges
      // may also fall inside the grown [a, b).
      a = std::min(a, r.start);
      b = std::max(b, r.end);
    }
  }
  // If no later range followed, the merged range goes last.
  if (!placed) merged.push_back({a, b});
  dirtyRanges = std::move(merged);
}

void ReplacementOverlay::truncate(std::int64_t n) {
  // Taking the minimum means growing never raises the valid length.
  sourceValidBytes = std::min(n, sourceValidBytes);
  std::vector<ByteRange> kept;
  kept.reserve(dirtyRanges.size());
  for (ByteRange r : dirtyRanges) {
    // Each range is clipped at n, and ranges starting at or after n end up empty and are dropped.
    // Truncating at 10: [5,20) becomes [5,10), and [12,20) is removed.
    r.end = std::min(r.end, n);
    if (r.start < r.end) kept.push_back(r);
  }
  dirtyRanges = std::move(kept);
}

std::vector<ByteRange> ReplacementOverlay::cleanRanges(std::int64_t from, std::int64_t to,
                                                       std::int64_t size,
                                                       const std::vector<ByteRange>& dirty) {
  std::vector<ByteRange> result;
  // The window is clamped to [0, size).
  std::int64_t cursor = std::max<std::int64_t>(from, 0);
  std::int64_t upper = std::min(to, size);
  if (cursor >= upper) return result;
  for (const ByteRange& r : dirty) {
    if (r.end <= cursor) continue;
    if (r.start >= upper) break;
    if (cursor < r.start) result.push_back({cursor, r.start});
    // Example: from 0, to 100, size 80, dirty [10,20) and [70,90). The result is [0,10) and
    // [20,70); at [70,90), end 90 reaches upper 80, so nothing clean is left.
    if (r.end >= upper) return result;
    cursor = r.end;
  }
  // Whatever lies after the last dirty range inside the window is clean.
  result.push_back({cursor, upper});
  return result;
}

std::string ReplacementOverlay::encodeDirtyRanges(const std::vector<ByteRange>& ranges) {
  nlohmann::json array = nlohmann::json::array();
  for (const ByteRange& r : ranges) array.push_back({r.start, r.end});
  return array.dump();
}

std::optional<std::vector<ByteRange>> ReplacementOverlay::decodeDirtyRanges(
    std::string_view bytes) {
  nlohmann::json parsed =
      nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_array()) return std::nullopt;
  std::vector<ByteRange> ranges;
  ranges.reserve(parsed.size());
  auto toInt64 = [](const nlohmann::json& v) -> std::optional<std::int64_t> {
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      // Unsigned values above the int64 maximum are rejected rather than wrapped.
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::nullopt;
      }
      return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_float()) {
      double d = v.get<double>();
      // Floats are accepted only when whole and within about plus or minus 9.2e18, so the cast to
      // int64 stays in range.
      if (d < -9.2e18 || d > 9.2e18 || d != static_cast<double>(static_cast<std::int64_t>(d))) {
        return std::nullopt;
      }
      return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
  };
  for (const nlohmann::json& pair : parsed) {
    // Every element must be an array of exactly two numbers; one bad element rejects the whole
    // text.
    if (!pair.is_array() || pair.size() != 2) return std::nullopt;
    std::optional<std::int64_t> start = toInt64(pair[0]);
    std::optional<std::int64_t> end = toInt64(pair[1]);
    if (!start || !end) return std::nullopt;
    ranges.push_back({*start, *end});
  }
  return ranges;
}

}  // namespace varnel
