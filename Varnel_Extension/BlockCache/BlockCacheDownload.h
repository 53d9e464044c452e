#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "Varnel_Extension/BlockCache/BlockCache.h"
#include "Varnel_Extension/BlockCache/Completion.h"

namespace varnel {

// The result of one block's download, shared by the reader that started it
// and every reader that joined it.
class BlockCache::Download {
 public:
  Download(DownloadId id, std::string key, std::string versionId, std::int64_t index,
           std::int64_t length, Urgency urgency, std::optional<std::int64_t> foundLength)
      : id(id),
        key(std::move(key)),
        versionId(std::move(versionId)),
        index(index),
        length(length),
        urgency(urgency),
        foundLength(foundLength) {}

  const DownloadId id;
  const std::string key;
  const std::string versionId;
  const std::int64_t index;
  const std::int64_t length;
  const Urgency urgency;
  // The length of the block file of another length than `length` that the
  // starting read found; the fetch's reply judges which of the two is wrong.
  const std::optional<std::int64_t> foundLength;
  // Withdraws the download while it waits for admission.
  std::stop_source stop;
  Completion<Bytes> result;
};

}  // namespace varnel
