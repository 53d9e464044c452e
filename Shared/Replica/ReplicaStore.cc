#include "Shared/Replica/ReplicaStore.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>

#include "Shared/Base/Error.h"
#include "Shared/Records/StorageClientError.h"
#include "Shared/Records/TypedIdentifier.h"
#include "Shared/Support/SyncPoint.h"

namespace varnel {

ReplicaStore::ReplicaStore(std::filesystem::path databaseURL, OwnerProvider conflictCopyOwner)
    : connection_(databaseURL),
      staging_(
          connection_, health_, nodes_,
          [this](std::string_view driveId, Date due) { announceQueued(driveId, due); },
          databaseURL),
      conflictCopyOwner_(std::move(conflictCopyOwner)) {}

ReplicaStore::~ReplicaStore() = default;

std::optional<std::string> ReplicaStore::conflictCopyOwner() const {
  if (!conflictCopyOwner_) return std::nullopt;
  return conflictCopyOwner_();
}

}  // namespace varnel
