#include "Varnel_Extension/SyncEngine/ProgressWatch.h"

#include <functional>

#include "Shared/Records/StorageClientError.h"

namespace varnel {

std::size_t ProgressWatch::AppliedVersionHash::operator()(
    const AppliedVersion& applied) const noexcept {
  const std::size_t id = std::hash<std::string>{}(applied.id);
  return id ^ (std::hash<std::int64_t>{}(applied.version) + 0x9e3779b97f4a7c15ULL + (id << 6) +
               (id >> 2));
}

void ProgressWatch::page(const std::vector<StorageNode>& items, bool reachesEnd) {
  // Every item is noted, not only the first new one: a later page that
  // repeats any of them must not pass for progress.
  bool brought = false;
  for (const StorageNode& item : items) {
    brought = applied_.insert({item.id, item.metadataVersion}).second || brought;
  }
  if (brought || reachesEnd) {
    withoutProgress_ = 0;
    return;
  }
  if (++withoutProgress_ < kMostPagesWithoutProgress) return;
  logger_.error("pull_without_progress",
                {LogField::pub("what", what_), LogField::num("pages", withoutProgress_)});
  throw StorageClientError::invalidResponse();
}

}  // namespace varnel
