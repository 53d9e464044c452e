/*
 * Builds every part of the store over one connection. The namespace, staging and remote state
 * reach the queue only through callbacks made here. Each callback captures this store and touches
 * queue_ only when it is called, so a callback must not run after the store is destroyed.
 */
#include "Shared/Replica/ReplicaStore.h"

#include <utility>

namespace varnel {

ReplicaStore::ReplicaStore(const std::filesystem::path& databaseURL,
                           OwnerProvider conflictCopyOwner)
    : connection_(databaseURL),
      staging_(connection_, health_, nodes_, announcer(), databaseURL),
      queue_(connection_, health_, nodes_, attributes_, staging_, std::move(conflictCopyOwner)) {}

ReplicaStore::~ReplicaStore() = default;

ReplicaNamespace::QueuedAnnouncer ReplicaStore::announcer() {
  return [this](std::string_view driveId, Date due) { queue_.announceQueued(driveId, due); };
}

ReplicaRemoteState::RemovedFolderKeeper ReplicaStore::removedFolderKeeper() {
  return [this](const std::vector<std::string>& nodeIds) {
    // The removal time is taken when the callback runs, not when the keeper is made.
    queue_.keepOutOfRemovedFolders(nodeIds, Date::now(), ReplicaQueue::RemovalSeen::fromService);
  };
}

}  // namespace varnel
