#pragma once

// What the proxies volume learns about video proxies and about names that
// collide in its folders, kept for the host application.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Shared/Records/ProxyState.h"
#include "Shared/Replica/ReplicaConnection.h"

namespace varnel {

class ReplicaProxies {
 public:
  // `connection` outlives this.
  explicit ReplicaProxies(ReplicaConnection& connection) : connection_(connection) {}
  ReplicaProxies(const ReplicaProxies&) = delete;
  ReplicaProxies& operator=(const ReplicaProxies&) = delete;

  void saveProxyStates(const std::vector<ProxyState>& states, std::string_view driveId);
  void resetProxies(std::string_view driveId);
  void recordProxyCollisions(std::string_view driveId, const std::optional<std::string>& parentId,
                             const std::map<std::string, std::vector<std::string>>& collisions);

 private:
  using Binding = ReplicaConnection::Binding;

  ReplicaConnection& connection_;
};

}  // namespace varnel
