#pragma once

// The extension's replica: one connection to the database
// "replica.sqlite", which both programs open, and the parts that work over
// it, each with its own concern. The schema, the metadata keys and the
// stored value forms are the contract between the programs and with
// databases that already exist.
//
// The statements run on one ReplicaConnection (its lock, transactions and
// durability are described there); callers get named operations, never
// statements. The parts are made in the order they stand on each other:
// the connection, the Drive's health, the namespace, its extended
// attributes, the remote state, staging, the queue, and the proxy tables.
// A part tells the queue's listeners through a callback, never by holding
// a part made after it.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Shared/Base/Date.h"
#include "Shared/Replica/ReplicaBinding.h"
#include "Shared/Replica/ReplicaConnection.h"
#include "Shared/Replica/ReplicaDriveHealth.h"
#include "Shared/Replica/ReplicaExtendedAttributes.h"
#include "Shared/Replica/ReplicaNamespace.h"
#include "Shared/Replica/ReplicaProxies.h"
#include "Shared/Replica/ReplicaQueue.h"
#include "Shared/Replica/ReplicaRemoteState.h"
#include "Shared/Replica/ReplicaStaging.h"

namespace varnel {

class ReplicaStore {
 public:
  using Binding = ReplicaBinding;
  using Bindings = std::vector<Binding>;
  using OwnerProvider = ReplicaQueue::OwnerProvider;

  // Opens the connection (see ReplicaConnection). `conflictCopyOwner` gives
  // the owner name conflicted-copy names carry.
  explicit ReplicaStore(const std::filesystem::path& databaseURL,
                        OwnerProvider conflictCopyOwner = {});
  ~ReplicaStore();
  ReplicaStore(const ReplicaStore&) = delete;
  ReplicaStore& operator=(const ReplicaStore&) = delete;

  // The connection: transactions, metadata, activity and diagnostics.
  ReplicaConnection& connection() { return connection_; }
  // The Drive's access and the organization's storage usage.
  ReplicaDriveHealth& health() { return health_; }
  // The node rows, the local changes to them and the identifiers creates
  // took when they committed.
  ReplicaNamespace& nodes() { return nodes_; }
  // The nodes' extended attributes.
  ReplicaExtendedAttributes& attributes() { return attributes_; }
  // What the service reports: change pages, bootstraps and cursors.
  ReplicaRemoteState& remote() { return remote_; }
  // Staged writes, upload rows and sessions, staging files and unsent
  // changes.
  ReplicaStaging& staging() { return staging_; }
  // The queue of local changes: due operations, claims, listeners,
  // commits, retries, replacements, revocation and conflicts.
  ReplicaQueue& queue() { return queue_; }
  // Video proxy states and proxy name collisions.
  ReplicaProxies& proxies() { return proxies_; }

 private:
  // Declared first: every other member may use it until it is destroyed.
  ReplicaConnection connection_;
  ReplicaDriveHealth health_{connection_};
  // Each part is told, not holding the queue made after it, of what it
  // queues; nothing is queued before the queue exists.
  ReplicaNamespace nodes_{connection_, health_, announcer()};
  ReplicaExtendedAttributes attributes_{connection_, nodes_};
  ReplicaRemoteState remote_{connection_, nodes_, removedFolderKeeper()};
  ReplicaStaging staging_;
  ReplicaQueue queue_;
  ReplicaProxies proxies_{connection_};

  ReplicaNamespace::QueuedAnnouncer announcer();
  ReplicaRemoteState::RemovedFolderKeeper removedFolderKeeper();
};

}  // namespace varnel
