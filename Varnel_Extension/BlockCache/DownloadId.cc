/*
 * Hands out identifiers from one atomic counter starting at 1, so 0 stays the null identifier.
 */
#include "Varnel_Extension/BlockCache/DownloadId.h"

#include <atomic>

namespace varnel {

DownloadId DownloadId::make() {
  static std::atomic<std::uint64_t> next{1};
  return DownloadId(next.fetch_add(1, std::memory_order_relaxed));
}

std::string DownloadId::toString() const { return "download-" + std::to_string(value_); }

}  // namespace varnel
