// What a failed push becomes: reconciliation of a conflict, a quota pause, a
// wait for write access, a retry (counted or not), or the rollback of a
// change that keeps failing. Every outcome is written to the replica, where
// the host application shows it; its own failures are swallowed, so a row
// whose outcome could not be written stays in flight until its lease ends.
#include <algorithm>

#include "Shared/Records/StorageClientError.h"
#include "Shared/Support/CancellationError.h"
#include "Varnel_Extension/SyncEngine/SignedURLError.h"
#include "Varnel_Extension/SyncEngine/SyncEngine.h"

namespace varnel {
namespace {

// The status the refusal is stored with while the change waits for access.
constexpr std::int64_t kAccessStatus = 403;
// A content change refused for lack of access waits at the longest delay.
constexpr std::int64_t kAccessWaitAttempt = 9;

bool isContentChange(PendingOperationKind kind) {
  return kind == PendingOperationKind::createFile || kind == PendingOperationKind::replaceContent;
}

bool createsOrReplaces(PendingOperationKind kind) {
  return isContentChange(kind) || kind == PendingOperationKind::createFolder;
}

}  // namespace

void SyncEngine::retryLater(const PendingOperation& operation, std::int64_t attempt,
                            const std::exception_ptr& error) noexcept {
  try {
    store_.queue().scheduleRetry(operation.id, attempt, error);
  } catch (...) {
    // The row stays in flight; its lease ends and it is claimed again.
    logWithoutThrowing([&] {
      logger_.dropped(LogLevel::error, "retry_schedule_failed",
                      {LogField::priv("operation", operation.id)});
    });
  }
}

void SyncEngine::handlePushFailure(const PendingOperation& operation,
                                   const std::exception_ptr& error,
                                   const std::stop_token& stop) noexcept {
  const std::int64_t a = operation.attemptCount;
  // A push cut short by the unmount is no failed attempt and says nothing
  // about connectivity, whatever error the cut left behind.
  auto cancelled = [&] {
    retryLater(operation, std::max<std::int64_t>(a, 1),
               std::make_exception_ptr(StorageClientError::interrupted()));
  };
  if (stop.stop_requested()) return cancelled();
  // The file was deleted while its edit was on its way: whatever the edit
  // met, the deletion supersedes it.
  if (dropSupersededContentChange(operation)) return;
  try {
    try {
      std::rethrow_exception(error);
    } catch (const CancellationError&) {
      return cancelled();
    } catch (const SignedURLError& e) {
      store_.connection().recordDiagnostic("upload", "A storage URL refused the upload",
                                           {{"operationId", operation.id},
                                            {"status", std::to_string(e.cause().status())},
                                            {"error", e.description()}});
    } catch (const StorageClientError& e) {
      using Recovery = StorageClientError::Recovery;
      switch (e.recovery()) {
        case Recovery::reconcile: return handleConflict(operation, e.message(), stop);
        case Recovery::needsStorage:
          // Only content takes up storage; any other change is counted.
          if (isContentChange(operation.kind)) return handleQuota(operation);
          break;
        case Recovery::needsAccess: return handleAccessDenied(operation, e.message(), stop);
        case Recovery::retryLater:
          if (e.kind() == StorageClientError::Kind::offline) {
            try {
              store_.health().markKnownOffline();
            } catch (...) {
              // Only the host's offline notice is lost; the change is
              // retried below all the same.
              logger_.dropped(LogLevel::error, "connectivity_write_failed",
                              {LogField::priv("operation", operation.id)});
            }
          }
          // An outage is not the change's fault: the count stays.
          return retryLater(operation, std::max<std::int64_t>(a, 1), error);
        case Recovery::renewCredentials:
        case Recovery::gone:
        case Recovery::failed: break;
      }
    } catch (...) {
      // Nothing is dropped: every other failure is a counted one, below.
    }
    handleCountedFailure(operation, error);
  } catch (...) {
    // The row stays in flight; its lease ends and it is claimed again.
    logWithoutThrowing([&] {
      logger_.dropped(LogLevel::error, "push_outcome_failed",
                      {LogField::priv("operation", operation.id)});
    });
  }
}

void SyncEngine::handleConflict(const PendingOperation& operation, const std::string& reason,
                                const std::stop_token& stop) {
  std::optional<std::string> sessionId;
  try {
    if (auto session = store_.staging().uploadSession(operation.id)) sessionId = session->sessionId;
  } catch (...) {
    // Without its id the session is not aborted below; it expires on its own.
    logger_.dropped(LogLevel::notice, "upload_session_read_failed",
                    {LogField::priv("operation", operation.id)});
  }
  auto failed = [&](const std::exception_ptr& why) {
    store_.connection().recordDiagnostic(
        "conflict", "Conflict reconciliation failed",
        {{"operationId", operation.id}, {"reason", reason}, {"error", describe(why)}});
    retryLater(operation, operation.attemptCount + 1, why);
  };
  if (createsOrReplaces(operation.kind)) {
    // The service knows something the replica does not yet (a name taken,
    // a folder gone): catch up before deciding what the change becomes.
    try {
      catchUp(stop);
    } catch (...) {
      return failed(std::current_exception());
    }
  }
  std::string resolution;
  try {
    resolution = store_.queue().reconcileConflict(operation);
  } catch (...) {
    return failed(std::current_exception());
  }
  if (sessionId && options_.uploads) {
    try {
      options_.uploads->abortSession(*sessionId, operation.driveId, stop);
    } catch (...) {
      // The session expires on its own; the change is already reconciled.
      logger_.dropped(LogLevel::notice, "upload_session_abort_failed",
                      {LogField::priv("operation", operation.id)});
    }
  }
  store_.connection().recordDiagnostic(
      "conflict", "Remote conflict reconciled",
      {{"operationId", operation.id}, {"reason", reason}, {"resolution", resolution}});
}

bool SyncEngine::dropSupersededContentChange(const PendingOperation& operation) noexcept {
  try {
    if (!store_.queue().dropChangeOfDeletedFile(operation)) return false;
    store_.connection().recordDiagnostic("upload",
                                         "A content change was superseded by the file's deletion",
                                         {{"operationId", operation.id}});
  } catch (...) {
    // The row stays; the next attempt or its failure decides again.
    return false;
  }
  return true;
}

void SyncEngine::handleQuota(const PendingOperation& operation) noexcept {
  try {
    store_.queue().pauseForQuota(operation.id);
    store_.health().clearKnownOffline();
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    logger_.error("upload_quota_pause_failed", {LogField::priv("operation", operation.id)});
    store_.connection().recordDiagnostic(
        "upload", "Could not persist the storage quota pause",
        {{"operationId", operation.id}, {"error", describe(error)}});
  }
}

void SyncEngine::handleAccessDenied(const PendingOperation& operation, const std::string& message,
                                    const std::stop_token& stop) {
  try {
    refreshPermission(true, stop);
  } catch (...) {
    // What the service says of the Drive now is only advice here.
    logger_.dropped(LogLevel::notice, "permission_refresh_failed",
                    {LogField::priv("drive", driveId_)});
  }
  if (createsOrReplaces(operation.kind)) {
    // Local content is never given up for a refusal of access: it waits,
    // at the longest delay, for the access to come back.
    retryLater(operation, std::max(operation.attemptCount + 1, kAccessWaitAttempt),
               std::make_exception_ptr(StorageClientError::server(kAccessStatus, message)));
    store_.connection().recordDiagnostic("permission",
                                         "Accepted local content is waiting for write access",
                                         {{"operationId", operation.id}});
    return;
  }
  std::string resolution;
  try {
    resolution = store_.queue().reconcileConflict(operation);
  } catch (...) {
    return retryLater(operation, operation.attemptCount + 1, std::current_exception());
  }
  store_.connection().recordDiagnostic("permission",
                                       "A namespace change was rejected after access changed",
                                       {{"operationId", operation.id}, {"resolution", resolution}});
}

void SyncEngine::handleCountedFailure(const PendingOperation& operation,
                                      const std::exception_ptr& error) {
  const std::int64_t n = operation.attemptCount + 1;
  if (n >= kAttemptsBeforeRollback && store_.remote().isBootstrapped(driveId_, organizationId_)) {
    try {
      const std::string resolution = store_.queue().reconcileConflict(operation);
      store_.connection().recordDiagnostic(
          "conflict", "A repeatedly failing change was rolled back",
          {{"operationId", operation.id}, {"error", describe(error)}, {"resolution", resolution}});
      logger_.error("command_abandoned",
                    {LogField::priv("operation", operation.id), LogField::num("attempts", n)});
      return;
    } catch (...) {
      // Retried instead, as if the Drive were not bootstrapped.
      logger_.dropped(LogLevel::error, "command_rollback_failed",
                      {LogField::priv("operation", operation.id)});
    }
  }
  retryLater(operation, n, error);
  logger_.error("command_flush_failed", {LogField::priv("operation", operation.id)});
}

}  // namespace varnel
