#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_set>
#include <vector>

#include "Shared/Base/Logger.h"
#include "Shared/Records/StorageNode.h"

namespace varnel {

// Tells a change pull or a snapshot bootstrap that moves on from one that a
// service only leads on. A page is progress when it ends the feed or brings
// an item (identifier and version) that none of the pull's recent items was;
// a page of nothing but a fresh cursor, or of items seen lately, is not. A
// service may end a page early now and then (a time-capped or filtered page),
// so a few such pages pass; kMostPagesWithoutProgress in a row end the pull
// as an invalid response, which costs a handful of requests and well under a
// second.
//
// The watch remembers only the kRememberedItems items it saw first most
// lately, as 64-bit fingerprints, so a pull of ten million items costs what
// one of a thousand does. Pages that repeat themselves in a cycle of up to
// that many items are caught; a longer cycle passes for progress until the
// pull's page bound ends it. A fingerprint shared by two items can only make
// a new item look seen, and a page passes for progress while any one of its
// items is new.
//
// One watch belongs to one pull and is used from one thread at a time; it
// keeps its window however many times the pull yields and resumes.
class ProgressWatch {
 public:
  static constexpr int kMostPagesWithoutProgress = 4;
  // Sixteen full pages of 500.
  static constexpr std::size_t kRememberedItems = 8192;

  // `logger` outlives the watch; `what` names the feed in its log line.
  ProgressWatch(const Logger& logger, const char* what) : logger_(logger), what_(what) {}

  // Takes note of one page before it is applied. Throws
  // StorageClientError::invalidResponse once too many pages in a row brought
  // no progress.
  void page(const std::vector<StorageNode>& items, bool reachesEnd);

  // Items in the window now; never more than kRememberedItems.
  std::size_t remembered() const { return seen_.size(); }

 private:
  // True when `fingerprint` was not in the window; it is then the newest.
  bool remember(std::uint64_t fingerprint);

  const Logger& logger_;
  const char* what_;
  std::unordered_set<std::uint64_t> seen_;
  // The window's fingerprints in the order they came, as a ring once full;
  // oldest_ is the next to leave.
  std::vector<std::uint64_t> order_;
  std::size_t oldest_ = 0;
  std::int64_t withoutProgress_ = 0;
};

}  // namespace varnel
