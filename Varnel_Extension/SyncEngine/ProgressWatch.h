#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "Shared/Base/Logger.h"
#include "Shared/Records/StorageNode.h"

namespace varnel {

// Tells a change pull or a snapshot bootstrap that moves on from one that a
// service only leads on. A page is progress when it ends the feed or brings
// an item this pull has not yet applied at that version; a page of nothing
// but a fresh cursor, or of items already applied, is not. A service may end
// a page early now and then (a time-capped or filtered page), so a few such
// pages pass; kMostPagesWithoutProgress in a row end the pull as an invalid
// response, which costs a handful of requests and well under a second.
//
// One watch belongs to one pull and is used from one thread at a time. It
// remembers each item's identifier and version for the pull's whole life,
// however many times the pull yields and resumes.
class ProgressWatch {
 public:
  static constexpr int kMostPagesWithoutProgress = 4;

  // `logger` outlives the watch; `what` names the feed in its log line.
  ProgressWatch(const Logger& logger, const char* what) : logger_(logger), what_(what) {}

  // Takes note of one page before it is applied. Throws
  // StorageClientError::invalidResponse once too many pages in a row brought
  // no progress.
  void page(const std::vector<StorageNode>& items, bool reachesEnd);

 private:
  struct AppliedVersion {
    std::string id;
    std::int64_t version;
    bool operator==(const AppliedVersion&) const = default;
  };
  struct AppliedVersionHash {
    std::size_t operator()(const AppliedVersion& applied) const noexcept;
  };

  const Logger& logger_;
  const char* what_;
  std::unordered_set<AppliedVersion, AppliedVersionHash> applied_;
  std::int64_t withoutProgress_ = 0;
};

}  // namespace varnel
