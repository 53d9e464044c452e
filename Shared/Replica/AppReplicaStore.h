#pragma once

// The host's connection to the shared replica: the reads the host shows
// (queued work, transfers, problems, activity, diagnostics, proxy folders),
// its three repair writes (sign-in recovery, restore from the Trash, retry
// of a quota-paused upload), and the connection and Drive access it writes
// through. The extension never runs these, and the host none of the
// extension's other writes.
//
// Thread safety as ReplicaConnection: every statement runs under the
// connection's recursive lock; separate statements of one operation may
// see different states of the database, which the extension writes from
// another process at the same time.
//
// Reads that return lists throw when SQLite fails while stepping through
// the rows: a failure never comes back as a shorter list.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Shared/Base/Date.h"
#include "Shared/Base/Logger.h"
#include "Shared/Records/ActiveTransfer.h"
#include "Shared/Records/ActivityEvent.h"
#include "Shared/Records/DiagnosticEvent.h"
#include "Shared/Records/ProxyFolderStatus.h"
#include "Shared/Records/StorageOperationalSnapshot.h"
#include "Shared/Records/StorageProblem.h"
#include "Shared/Records/SyncPullStall.h"
#include "Shared/Replica/ReplicaConnection.h"
#include "Shared/Replica/ReplicaDriveHealth.h"
#include "Shared/Replica/ReplicaNamespace.h"

namespace varnel {

class AppReplicaStore final {
 public:
  // The transfers query's row, before the staging file's size is read.
  struct TransferRow {
    std::string id;
    std::string driveId;
    std::optional<std::string> name;  // absent when the node is gone
    std::string path;                 // the staging file
    std::string state;                // as stored
    std::int64_t attempts = 0;
    std::int64_t uploadedBytes = 0;
    bool isInFlight = false;
  };

  // (Drive identifier, parent folder identifier or nothing for the top).
  using ProxyFolder = std::pair<std::string, std::optional<std::string>>;
  struct NewlyReadyProxies {
    std::vector<ProxyFolder> folders;
    std::int64_t maxSequence = 0;
  };

  // Opens the connection (see ReplicaConnection).
  explicit AppReplicaStore(const std::filesystem::path& databaseURL);
  AppReplicaStore(const AppReplicaStore&) = delete;
  AppReplicaStore& operator=(const AppReplicaStore&) = delete;

  // Transactions, metadata, activity and diagnostics.
  ReplicaConnection& connection() { return connection_; }
  // The Drive's access and the organization's storage usage.
  ReplicaDriveHealth& health() { return health_; }

  // ---- Reads (AppReplicaStore.cc) ----
  // Limits are bound as 32-bit integers: a negative limit as 0, one past the
  // 32-bit range as its largest value.

  StorageOperationalSnapshot operationalSnapshot();
  // The pending operations of each Drive that has any, by Drive identifier.
  std::map<std::string, std::int64_t> pendingOperationCountsByDrive();
  // The snapshot's active uploads (those not paused for quota) of each Drive
  // that has any, by Drive identifier.
  std::map<std::string, std::int64_t> activeUploadCountsByDrive();
  // Newest first. Fields that do not decode as an object of texts read as
  // an empty map; the event is still returned.
  std::vector<DiagnosticEvent> recentDiagnostics(std::int64_t limit);
  // Newest first; rows of an unknown kind are skipped after the limit, so
  // fewer rows than the limit can come back.
  std::vector<ActivityEvent> recentActivity(std::int64_t limit);
  // The earliest "lastSuccessfulPullAt:" of the Drives; values that are not
  // exactly a number are ignored.
  std::optional<Date> earliestLastSuccessfulPull(const std::vector<std::string>& driveIds) noexcept;
  // The stall with the earliest `since`; the first Drive wins a tie.
  std::optional<SyncPullStall> oldestPullStall(const std::vector<std::string>& driveIds) noexcept;
  // Uploads whose operation is not paused for quota, oldest operation first.
  std::vector<ActiveTransfer> activeTransfers(std::int64_t limit);
  // Quota-paused operations and failed ones the extension is not working
  // on; every paused or no-write-access one is returned whatever the limit.
  std::vector<StorageProblem> failingOperations(std::int64_t limit);
  // Names from the Drive's top folder down to the node; nothing when a node
  // of the chain is missing or the chain is deeper than 100 (or a cycle).
  std::optional<std::vector<std::string>> pathComponents(std::string_view nodeId);
  // The node's row, trashed or not; nothing when there is none.
  std::optional<StorageNode> nodeRow(std::string_view nodeId);
  // Folders with proxies not ready, or with colliding proxy names; sorted by
  // Drive, then path, as NFC texts in Unicode scalar order.
  std::vector<ProxyFolderStatus> proxyFolderStatuses(const std::vector<std::string>& driveIds);
  NewlyReadyProxies foldersWithNewlyReadyProxies(std::int64_t after);
  // The Drive's restorable nodes, most recently changed first.
  std::vector<StorageNode> trashedNodes(std::string_view driveId);

  // ---- Writes (AppReplicaStoreWrites.cc) ----

  // Clears the pull failures recorded for "authentication" and, when one was
  // cleared, sets "awaitingPullAfterSignIn" and records a diagnostic.
  void recordSignInRecovered();
  // Takes the node out of the Trash and queues a `restore` operation. The
  // node is read again inside the write transaction, so a remote change
  // applied meanwhile is kept. Throws PosixError(ENOENT) when the node is
  // not in the Trash, StorageClientError::offline() or PosixError(EROFS)
  // from requireWritable, SQLiteError.
  void restore(std::string_view nodeId);
  // Makes a quota-paused pending operation due again; records the request
  // whether or not a row matched.
  void retryQuotaPausedOperation(std::string_view operationId);

 private:
  // Rows of (Drive identifier, count) from `sql`, by Drive identifier.
  std::map<std::string, std::int64_t> countsByDrive(const char* sql);

  ReplicaConnection connection_;
  ReplicaDriveHealth health_{connection_};
  // The rows the repair writes change as the extension's own writes do.
  // Nothing listens to this process's queue.
  ReplicaNamespace nodes_{connection_, health_, {}};
  Logger appLogger_{"replica"};
};

}  // namespace varnel
