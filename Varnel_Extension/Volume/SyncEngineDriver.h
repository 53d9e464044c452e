#pragma once

#include <functional>
#include <mutex>
#include <stop_token>

#include "Varnel_Extension/SyncEngine/SyncEngine.h"
#include "Varnel_Extension/Volume/VolumeSyncEngine.h"

namespace varnel {

// The Drive's sync engine as the volume drives it. The engine guards its own
// state; `isolated` keeps one mount's start-up from interleaving with
// another mount's or a stop.
//
// The store and the transport must outlive the driver.
class SyncEngineDriver final : public VolumeSyncEngine {
 public:
  SyncEngineDriver(ReplicaStore& store, StorageTransport& api, std::string organizationId,
                   std::string driveId, SyncEngine::NodeRemapped onNodeRemapped,
                   SyncEngine::Options options = {});

  void isolated(const std::function<void()>& body) override;
  void startUp() override;
  void run(std::stop_token stop) override;
  void stop() override;

  const SyncEngine& engine() const { return engine_; }

 private:
  std::recursive_mutex mu_;
  SyncEngine engine_;
};

}  // namespace varnel
