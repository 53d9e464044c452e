// The claim of queued local changes, upload tasks, and the push of one
// claimed operation up to its commit. What a failed push becomes is in
// SyncEnginePushOutcomes.cc.
#include "Shared/Records/StorageClientError.h"
#include "Shared/Support/SyncPoint.h"
#include "Varnel_Extension/SyncEngine/DesktopSyncMessages.h"
#include "Varnel_Extension/SyncEngine/SyncEngine.h"

namespace varnel {
namespace {

bool carriesContent(PendingOperationKind kind) {
  return kind == PendingOperationKind::createFile || kind == PendingOperationKind::replaceContent;
}

}  // namespace

bool SyncEngine::hasUploadRow(const PendingOperation& operation) {
  if (!carriesContent(operation.kind)) return false;
  return store_.staging().uploadSession(operation.id).has_value();
}

std::size_t SyncEngine::uploadTasksRunning() const {
  MutexLock lock(mu_);
  return uploadTasks_.size();
}

bool SyncEngine::claimNextOperation(std::stop_token stop) {
  reapFinishedUploads();
  std::size_t running;
  // An operation whose task is still listed is never claimed, even when its
  // retry falls due before the task has taken its entry away: one
  // operation, one task.
  std::set<std::string> held;
  {
    MutexLock lock(mu_);
    running = uploadTasks_.size();
    for (const auto& [id, task] : uploadTasks_) held.insert(id);
  }
  // With every upload slot taken nothing is claimable (an upload waits for a
  // slot, a command for every upload to end); the claim's transaction would
  // only keep the replica from everyone else. A task that ends wakes the loop.
  if (running >= kMostUploadTasks) return false;
  // Queue times are the replica's own (it stamps retries and readiness with
  // the system clock), so the claim compares with the same clock.
  const Date now = Date::now();
  const bool canUpload = options_.uploads != nullptr;
  bool isUpload = false;
  std::optional<PendingOperation> claimed;
  try {
    claimed = store_.queue().claimDueOperation(
        driveId_, now, now.adding(kLeaseSeconds), held, [&](const PendingOperation& operation) {
          isUpload = hasUploadRow(operation);
          using Decision = ReplicaQueue::ClaimDecision;
          if (isUpload) {
            // An engine built without a coordinator (only tests build one)
            // treats an upload as a full set of upload tasks: it waits.
            return canUpload && running < kMostUploadTasks ? Decision::claim : Decision::stop;
          }
          return running == 0 ? Decision::claim : Decision::stop;
        });
  } catch (...) {
    // Rolled back: nothing changed. The loop sleeps and tries again.
    return false;
  }
  if (!claimed) return false;
  TEST_SYNC_POINT("SyncEngine::OperationClaimed");
  if (!isUpload) return flush(*claimed, stop);
  startUploadTask(*claimed);
  return true;
}

void SyncEngine::startUploadTask(const PendingOperation& operation) {
  {
    // Listed and started under one hold of the lock: the task's own last
    // step takes the lock, so it always finds its entry. The entry is made
    // before its thread, so an operation still listed never gets a thread
    // that would have to be thrown away, and joined, under this lock.
    MutexLock lock(mu_);
    auto [entry, listed] = uploadTasks_.try_emplace(operation.id);
    if (listed) {
      try {
        entry->second = std::make_unique<std::jthread>(
            [this, operation](std::stop_token stop) { runUploadTask(operation, std::move(stop)); });
      } catch (...) {
        uploadTasks_.erase(entry);  // holds no thread yet: nothing to join
        throw;
      }
      return;
    }
  }
  // The claim passes over listed operations: only a claim racing another
  // caller's (a direct call beside the loop) gets here. The row goes back to
  // the queue, to be claimed once the task that holds it has ended.
  logger_.error("upload_task_already_listed", {LogField::priv("operation", operation.id)});
  try {
    store_.queue().releaseClaim(operation.id);
  } catch (...) {
    // The lease ends on its own and the row is claimed again.
    logger_.dropped(LogLevel::error, "claim_release_failed",
                    {LogField::priv("operation", operation.id)});
  }
}

void SyncEngine::runUploadTask(const PendingOperation& operation, std::stop_token stop) {
  TEST_SYNC_POINT("SyncEngine::UploadTaskStarted");
  flush(operation, stop);
  TEST_SYNC_POINT("SyncEngine::UploadTaskFlushed");
  {
    MutexLock lock(mu_);
    auto it = uploadTasks_.find(operation.id);
    if (it != uploadTasks_.end()) {
      finishedUploads_.push_back(std::move(it->second));
      uploadTasks_.erase(it);
    }
  }
  // A finished task frees its slot, and commands wait for every task to end:
  // whatever its outcome, work held behind it may go now.
  cutIdleSleepShort();
}

void SyncEngine::reapFinishedUploads() {
  std::vector<std::unique_ptr<std::jthread>> finished;
  {
    MutexLock lock(mu_);
    finished.swap(finishedUploads_);
  }
  for (auto& task : finished) {
    if (task->joinable()) task->join();
  }
}

bool SyncEngine::flush(const PendingOperation& operation, std::stop_token stop) {
  SignpostInterval signpost(logger_, "Command Flush", {LogField::priv("operation", operation.id)});
  bool upload;
  try {
    upload = hasUploadRow(operation);
  } catch (...) {
    handlePushFailure(operation, std::current_exception(), stop);
    return false;
  }
  if (upload && !options_.uploads) {
    // Only reachable by a direct call: the claim never hands out an upload
    // without a coordinator. The row waits, neither failed nor counted.
    try {
      store_.queue().releaseClaim(operation.id);
    } catch (...) {
      // The claim's lease ends on its own and the row is claimed again.
      logger_.dropped(LogLevel::error, "claim_release_failed",
                      {LogField::priv("operation", operation.id)});
    }
    return false;
  }
  return upload ? flushUpload(operation, stop) : flushCommand(operation, stop);
}

bool SyncEngine::flushUpload(const PendingOperation& operation, const std::stop_token& stop) {
  // An edit of a file deleted since is never sent: the deletion goes next.
  if (dropSupersededContentChange(operation)) return false;
  std::optional<ReplicaQueue::NodeIdReplacement> remap;
  try {
    StorageNode node = options_.uploads->uploadWholeFile(operation, *this, stop);
    remap = store_.queue().commitOperation(operation, node);
  } catch (...) {
    // Released before the failure handling, whose catch-up (after a
    // conflict) would otherwise wait for this very publication.
    endPublishing(operation.id);
    handlePushFailure(operation, std::current_exception(), stop);
    return false;
  }
  announceRemap(remap);
  endPublishing(operation.id);
  noteCommitted(operation);
  return true;
}

bool SyncEngine::flushCommand(const PendingOperation& operation, const std::stop_token& stop) {
  std::optional<ReplicaQueue::NodeIdReplacement> remap;
  try {
    const std::string payload = commandPayload(operation);
    // Noted before it goes: the service may make the node and the change
    // feed bring it before any answer reaches us.
    store_.queue().recordCreateSent(operation, payload);
    const std::string body = desktop_sync::commandEnvelope(operation, payload);
    TEST_SYNC_POINT("SyncEngine::CommandSending");
    const std::string reply =
        api_.send(desktop_sync::commandsPath(organizationId_), "POST", body, stop);
    TEST_SYNC_POINT("SyncEngine::CommandAnswered");
    remap = store_.queue().commitOperation(operation,
                                           desktop_sync::CommandResponse::decode(reply).node);
  } catch (...) {
    handlePushFailure(operation, std::current_exception(), stop);
    return false;
  }
  announceRemap(remap);
  noteCommitted(operation);
  return true;
}

std::string SyncEngine::commandPayload(const PendingOperation& operation) {
  // A folder is created as it is now: renames and moves made before its
  // create was sent are folded into the create's name and parent.
  if (operation.kind == PendingOperationKind::createFolder) {
    if (std::optional<StorageNode> node = store_.nodes().node(operation.nodeId)) {
      return ReplicaNamespace::namePayload(node->name, node->parentId);
    }
  }
  return store_.queue().resolvedPayload(operation);
}

void SyncEngine::announceRemap(const std::optional<ReplicaQueue::NodeIdReplacement>& remap) {
  if (remap && onNodeRemapped_) onNodeRemapped_(remap->first, remap->second);
}

void SyncEngine::noteCommitted(const PendingOperation& operation) noexcept {
  // The commit removed the row: a failure here is no failure of the push,
  // and the failure handling must not retry or roll back a change the
  // service and the replica both hold.
  try {
    store_.health().clearKnownOffline();
  } catch (...) {
    logWithoutThrowing([&] {
      logger_.dropped(LogLevel::error, "connectivity_write_failed",
                      {LogField::priv("operation", operation.id)});
    });
  }
}

}  // namespace varnel
