// Re-reading the shared replica: the reads run on a worker with copies of
// their inputs, the results are assigned here. Every assignment is a whole
// value, so a refresh that finds nothing new tells no view anything.
#include "Shared/Base/Error.h"
#include "Shared/Support/SyncPoint.h"
#include "Varnel/Model/AppModel.h"

namespace varnel {
namespace {

constexpr std::int64_t kEventLimit = 60;
constexpr std::int64_t kListLimit = 20;

template <typename T, typename F>
T orEmpty(F read) {
  try {
    return read();
  } catch (...) {
    return T{};
  }
}

bool shownAsProblem(const StorageProblem& p) {
  return p.cause == StorageProblem::Cause::storageFull ||
         p.cause == StorageProblem::Cause::noWriteAccess;
}

}  // namespace

void AppModel::resetReplicaState() {
  setPendingOperationCount(0);
  setPendingOperationCountByDrive({});
  setActiveUploadCount(0);
  setIsOffline(false);
  setSyncStall(std::nullopt);
  setAwaitingPullAfterSignIn(false);
  setDiagnostics({});
  setActivity({});
  setTransfers({});
  setProblems({});
  setRetryAtByOperation({});
  setTrashedNodes({});
  setFinderNudgeMark(std::nullopt);
  setStorageUsedBytes(std::nullopt);
  setStorageLimitBytes(std::nullopt);
}

AppModel::ReplicaState AppModel::readReplicaState(AppReplicaStore& store,
                                                  const ReplicaInputs& inputs,
                                                  const Logger& logger) {
  TEST_SYNC_POINT("AppModel::readReplicaState");
  ReplicaState state;
  try {
    state.snapshot = store.operationalSnapshot();
    state.uploadsByDrive = store.activeUploadCountsByDrive();
  } catch (...) {
    // The model shows an empty snapshot until a poll reads it again. At debug
    // level: a broken replica would otherwise log every two seconds.
    logger.dropped(LogLevel::debug, "operational_snapshot_read_failed");
  }
  state.pendingByDrive = orEmpty<std::map<std::string, std::int64_t>>(
      [&] { return store.pendingOperationCountsByDrive(); });
  state.diagnostics =
      orEmpty<std::vector<DiagnosticEvent>>([&] { return store.recentDiagnostics(kEventLimit); });
  state.activity =
      orEmpty<std::vector<ActivityEvent>>([&] { return store.recentActivity(kEventLimit); });
  state.lastPullAt = store.earliestLastSuccessfulPull(inputs.mountedIds);
  state.syncStall = store.oldestPullStall(inputs.mountedIds);
  state.transfers =
      orEmpty<std::vector<ActiveTransfer>>([&] { return store.activeTransfers(kListLimit); });
  state.problems =
      orEmpty<std::vector<StorageProblem>>([&] { return store.failingOperations(kListLimit); });
  for (const std::string& driveId : inputs.readingIds) {
    std::vector<StorageNode> trashed =
        orEmpty<std::vector<StorageNode>>([&] { return store.trashedNodes(driveId); });
    state.trash.insert(state.trash.end(), std::make_move_iterator(trashed.begin()),
                       std::make_move_iterator(trashed.end()));
  }
  for (const std::string& driveId : inputs.mountedIds) {
    try {
      if (store.connection().metadataValue("revoked:" + driveId) == "1") {
        state.revokedDriveIds.push_back(driveId);
      }
    } catch (...) {
      // Shown as not revoked until a poll reads the flag. At debug level, as
      // above.
      logger.dropped(LogLevel::debug, "revocation_read_failed", {LogField::priv("drive", driveId)});
    }
  }
  if (inputs.organizationId) {
    if (std::optional<ReplicaDriveHealth::StorageUsage> usage =
            store.health().storageUsage(*inputs.organizationId)) {
      state.usage = Usage{usage->limitBytes, usage->usedBytes};
    }
  }
  try {
    state.proxyFolders = store.proxyFolderStatuses(inputs.proxiesIds);
  } catch (...) {
    logger.error("proxy_folders_read_failed",
                 {LogField::priv("error", describe(std::current_exception()))});
  }
  try {
    state.proxiesReady = store.foldersWithNewlyReadyProxies(inputs.readyMark);
  } catch (...) {
    logger.error("proxies_ready_read_failed",
                 {LogField::priv("error", describe(std::current_exception()))});
  }
  return state;
}

ModelTask<> AppModel::refresh() {
  if (!replica_.valid()) {
    resetReplicaState();
    co_return;
  }
  ReplicaInputs inputs;
  for (const auto& [driveId, name] : connectedMounts_) inputs.mountedIds.push_back(driveId);
  if (!inputs.mountedIds.empty()) {
    inputs.readingIds = inputs.mountedIds;
  } else {
    for (const Drive& d : drives()) inputs.readingIds.push_back(d.id);
  }
  for (const auto& [driveId, name] : connectedProxyMounts_) inputs.proxiesIds.push_back(driveId);
  if (!organizationIds_.empty()) inputs.organizationId = organizationIds_.back();
  inputs.readyMark = proxyReadyMark_;

  auto read = offReplica([inputs, logger = logger_](const std::shared_ptr<AppReplicaStore>& store) {
    return store ? std::optional<ReplicaState>(readReplicaState(*store, inputs, logger))
                 : std::nullopt;
  });
  std::optional<ReplicaState> loaded = co_await read;
  if (!loaded) {
    // A replica that could not be opened stays closed for this process.
    resetReplicaState();
    co_return;
  }
  ReplicaState state = std::move(*loaded);

  if (state.snapshot) {
    setPendingOperationCount(state.snapshot->pendingOperations);
    // Known offline only matters while something is mounted, read now.
    setIsOffline(state.snapshot->connectivityKnownOffline && !connectedMounts_.empty());
    setAwaitingPullAfterSignIn(state.snapshot->awaitingPullAfterSignIn);
  }
  if (state.uploadsByDrive) {
    // Only its own daemon sends a Drive's uploads: those of a Drive that is
    // off wait for it, and nothing counts them as under way.
    std::int64_t uploads = 0;
    for (const auto& [driveId, count] : *state.uploadsByDrive) {
      if (!driveKnownOff(driveId)) uploads += count;
    }
    setActiveUploadCount(uploads);
  }
  setPendingOperationCountByDrive(std::move(state.pendingByDrive));
  setDiagnostics(std::move(state.diagnostics));
  setActivity(std::move(state.activity));
  setLastPullAt(state.lastPullAt);
  setSyncStall(state.syncStall);
  setTransfers(std::move(state.transfers));
  std::vector<StorageProblem> shown;
  std::map<std::string, Date> retryAt;
  for (const StorageProblem& p : state.problems) {
    if (shownAsProblem(p)) {
      shown.push_back(p);
    } else {
      retryAt.try_emplace(p.id, p.nextAttemptAt);
    }
  }
  setProblems(std::move(shown));
  setRetryAtByOperation(std::move(retryAt));
  setTrashedNodes(std::move(state.trash));
  if (state.usage) {
    setStorageUsedBytes(state.usage->usedBytes);
    setStorageLimitBytes(state.usage->limitBytes);
  }
  setProxyFolders(std::move(state.proxyFolders));
  if (state.proxiesReady && state.proxiesReady->maxSequence != proxyReadyMark_) {
    proxyReadyMark_ = state.proxiesReady->maxSequence;
  }
  for (const std::string& driveId : state.revokedDriveIds) {
    co_await disconnectRevokedDrives(driveId);
  }
  co_await nudgeFinder(state.proxiesReady ? state.proxiesReady->folders
                                          : std::vector<AppReplicaStore::ProxyFolder>{});
}

}  // namespace varnel
