#pragma once

#include <optional>
#include <string>
#include <utility>

#include "platform/fskit/FSItem.h"

namespace varnel {

// One item of a proxies volume: the root folder (no node identifier), a
// folder of the Drive, the source video file of a proxy (a proxy carries its
// source's node identifier), or the Finder refresh marker. Immutable, so
// shared freely between threads.
class ProxyItem final : public FSItem {
 public:
  explicit ProxyItem(std::optional<std::string> nodeId) : nodeId_(std::move(nodeId)) {}

  const std::optional<std::string>& nodeId() const { return nodeId_; }

 private:
  const std::optional<std::string> nodeId_;
};

}  // namespace varnel
