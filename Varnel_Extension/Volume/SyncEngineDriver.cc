/*
 * Forwards start-up, run and stop to the owned engine; only isolated takes the lock, so a running
 * loop never holds it.
 */
#include "Varnel_Extension/Volume/SyncEngineDriver.h"

namespace varnel {

SyncEngineDriver::SyncEngineDriver(ReplicaStore& store, StorageTransport& api,
                                   std::string organizationId, std::string driveId,
                                   SyncEngine::NodeRemapped onNodeRemapped,
                                   SyncEngine::Options options)
    : engine_(store, api, std::move(organizationId), std::move(driveId), std::move(onNodeRemapped),
              std::move(options)) {}

void SyncEngineDriver::isolated(const std::function<void()>& body) {
  // Recursive: a mount's body calls stopSync, which enters isolated again on the same thread.
  std::lock_guard<std::recursive_mutex> lock(mu_);
  body();
}

void SyncEngineDriver::startUp() { engine_.startUp(); }

void SyncEngineDriver::run(std::stop_token stop) { engine_.run(std::move(stop)); }

void SyncEngineDriver::stop() { engine_.stop(); }

}  // namespace varnel
