#include "Varnel_Extension/SyncEngine/ProgressWatch.h"

#include <functional>
#include <string>

#include "Shared/Records/StorageClientError.h"

namespace varnel {
namespace {

std::uint64_t fingerprintOf(const StorageNode& item) {
  const std::uint64_t id = std::hash<std::string>{}(item.id);
  const std::uint64_t version = std::hash<std::int64_t>{}(item.metadataVersion);
  return id ^ (version + 0x9e3779b97f4a7c15ULL + (id << 6) + (id >> 2));
}

}  // namespace

bool ProgressWatch::remember(std::uint64_t fingerprint) {
  if (!seen_.insert(fingerprint).second) return false;
  if (order_.size() < kRememberedItems) {
    order_.push_back(fingerprint);
    return true;
  }
  seen_.erase(order_[oldest_]);
  order_[oldest_] = fingerprint;
  oldest_ = (oldest_ + 1) % kRememberedItems;
  return true;
}

void ProgressWatch::page(const std::vector<StorageNode>& items, bool reachesEnd) {
  // Every item is noted, not only the first new one: a later page that
  // repeats any of them must not pass for progress.
  bool brought = false;
  for (const StorageNode& item : items) brought = remember(fingerprintOf(item)) || brought;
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
