// An operation the service rejected as a conflict becomes something that can
// be sent again or that gives the change up, never losing staged content.
#include <algorithm>
#include <cctype>
#include <filesystem>

#include "Shared/Records/ConflictedCopyName.h"
#include "Shared/Records/TypedIdentifier.h"
#include "Shared/Replica/ReplicaQueue.h"
#include "Shared/Support/Text.h"

namespace varnel {

namespace {

constexpr const char* kRestoredNamespace = "restored the last confirmed namespace state";
constexpr const char* kDiscardedMissingCreate = "discarded missing optimistic create";
constexpr const char* kDiscardedContentless = "discarded a create whose staged content disappeared";
constexpr const char* kMovedToRoot =
    "renamed optimistic item and moved it to the Drive root for retry";
constexpr const char* kKeptDeletedEdit =
    "kept the edit of a file deleted forever in Unsent Changes";
constexpr const char* kRemovedDeletedEdit =
    "removed the edit of a file deleted forever, whose staged bytes were gone";
constexpr const char* kRestoredFile =
    "restored the confirmed file because no staged replacement was recoverable";
constexpr const char* kRebased = "rebased the pending edit onto unchanged content";
constexpr const char* kSiblingCopy = "preserved the staged replacement as a sibling conflict copy";
constexpr const char* kKeptRefusedCreate =
    "kept a create the service kept refusing in Unsent Changes";
constexpr const char* kRefusedCreateWaits =
    "kept a create the service kept refusing waiting at the longest delay";

std::string newCopyIdentifier() {
  std::string hex;
  for (char c : makeUUIDString()) {
    if (c != '-') hex.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return "nod_" + hex.substr(0, 26);
}

bool fileExists(const std::optional<std::string>& path) {
  std::error_code ec;
  return path && std::filesystem::exists(*path, ec);
}

}  // namespace

void ReplicaQueue::restoreConfirmedState(const PendingOperation& operation) {
  if (std::optional<StorageNode> confirmed = nodes_.confirmedNode(operation.nodeId)) {
    // The node's later changes still go to the service: the live row shows
    // what they will make of it, so the mount never shows a removed file
    // back (taking an edit its removal then throws away), nor a folder as
    // empty that a queued move fills.
    nodes_.upsertNode(nodes_.withQueuedPlaceChanges(*confirmed, operation.id), NodeTable::node,
                      UpsertCondition::always);
  } else {
    connection_.execute("DELETE FROM node WHERE id = ?", {Binding::text(operation.nodeId)});
  }
  connection_.execute("DELETE FROM pending_operation WHERE id = ?", {Binding::text(operation.id)});
  // The confirmed place may be a folder removed here since (a move out of
  // it undone): the node is kept out of it, its move sent after the
  // refused change's delay.
  keepOutOfRemovedFolders({operation.nodeId},
                          Date::now().adding(retryDelaySeconds(operation.attemptCount + 1)));
}

std::string ReplicaQueue::reconcileConflict(const PendingOperation& operation) {
  const Binding opId = Binding::text(operation.id);
  auto siblingNames = [&](const std::string& driveId, const std::optional<std::string>& parent,
                          const std::string& except) {
    std::set<std::string> names;
    for (const StorageNode& child : nodes_.children(driveId, parent)) {
      if (child.id != except) names.insert(text::lowercased(child.name));
    }
    return names;
  };

  std::string resolution = connection_.transaction([&]() -> std::string {
    const double now = Date::now().secondsSince1970();
    // A change sent again after a refusal is its next attempt: refusals of
    // the same change back off like any failure and end at the limit.
    const std::int64_t attempt = operation.attemptCount + 1;
    const Binding due = Binding::real(now + retryDelaySeconds(attempt));
    switch (operation.kind) {
      case PendingOperationKind::rename:
      case PendingOperationKind::move:
      case PendingOperationKind::trash:
      case PendingOperationKind::restore:
        restoreConfirmedState(operation);
        return kRestoredNamespace;

      case PendingOperationKind::createFile:
      case PendingOperationKind::createFolder: {
        std::optional<StorageNode> current = nodes_.anyNode(operation.nodeId);
        if (!current) {
          connection_.execute("DELETE FROM pending_operation WHERE id = ?", {opId});
          return kDiscardedMissingCreate;
        }
        if (operation.kind == PendingOperationKind::createFile) {
          std::optional<std::string> path = staging_.uploadRecord(operation.id);
          if (path && !fileExists(path)) {
            const Binding node = Binding::text(operation.nodeId);
            connection_.execute("DELETE FROM pending_operation WHERE id = ?", {opId});
            connection_.execute("DELETE FROM extended_attribute WHERE node_id = ?", {node});
            connection_.execute("DELETE FROM node WHERE id = ?", {node});
            return kDiscardedContentless;
          }
        }
        if (attempt >= kAttemptsBeforeGivingUp) {
          // Refused again and again: no further name and no further upload.
          // The bytes of a file are kept where the user finds them.
          if (operation.kind == PendingOperationKind::createFile &&
              staging_.moveToUnsentChanges(operation.id, operation.driveId, operation.nodeId)) {
            const Binding node = Binding::text(operation.nodeId);
            connection_.execute("DELETE FROM pending_operation WHERE id = ?", {opId});
            connection_.execute("DELETE FROM extended_attribute WHERE node_id = ?", {node});
            connection_.execute("DELETE FROM node WHERE id = ?", {node});
            return kKeptRefusedCreate;
          }
          // A folder stays here as it is and is asked for at the longest delay.
          connection_.execute(
              "UPDATE pending_operation\nSET attempt_count = ?, next_attempt_at = ?,\n"
              "    state = 'pending'\nWHERE id = ?",
              {Binding::int64(attempt), due, opId});
          return kRefusedCreateWaits;
        }
        // Its own current name counts as taken, so a retry never reuses it.
        std::set<std::string> taken = siblingNames(current->driveId, std::nullopt, current->id);
        taken.insert(text::lowercased(current->name));
        StorageNode renamed = *current;
        renamed.name =
            conflictedCopyName(current->name, conflictCopyOwner(), operation.createdAt, taken);
        renamed.parentId = std::nullopt;
        renamed.updatedAt = Date::fromSecondsSince1970(now);
        nodes_.upsertNode(renamed, NodeTable::node, UpsertCondition::always);
        connection_.execute(
            "UPDATE pending_operation\nSET idempotency_key = ?, payload = ?, attempt_count = ?,\n"
            "    next_attempt_at = ?, last_error = NULL, state = 'pending'\nWHERE id = ?",
            {Binding::text(makeUUIDString()),
             Binding::blob(ReplicaNamespace::namePayload(renamed.name, std::nullopt)),
             Binding::int64(attempt), due, opId});
        staging_.resetUploadSession(operation.id);
        return kMovedToRoot;
      }

      case PendingOperationKind::replaceContent: {
        std::optional<StorageNode> confirmed = nodes_.confirmedNode(operation.nodeId);
        if (!confirmed) {
          const bool moved =
              staging_.moveToUnsentChanges(operation.id, operation.driveId, operation.nodeId);
          restoreConfirmedState(operation);
          return moved ? kKeptDeletedEdit : kRemovedDeletedEdit;
        }
        std::optional<std::string> path = staging_.uploadRecord(operation.id);
        if (!fileExists(path)) {
          restoreConfirmedState(operation);
          return kRestoredFile;
        }
        if (confirmed->contentVersionId == operation.baseContentVersionId &&
            (!operation.baseMetadataVersion ||
             *operation.baseMetadataVersion != confirmed->metadataVersion)) {
          connection_.execute(
              "UPDATE pending_operation\n"
              "SET idempotency_key = ?, base_metadata_version = ?, attempt_count = ?,\n"
              "    next_attempt_at = ?, last_error = NULL, state = 'pending'\nWHERE id = ?",
              {Binding::text(makeUUIDString()), Binding::int64(confirmed->metadataVersion),
               Binding::int64(attempt), due, opId});
          staging_.resetUploadSession(operation.id);
          return kRebased;
        }
        StorageNode copy;
        copy.id = newCopyIdentifier();
        copy.driveId = confirmed->driveId;
        copy.parentId = confirmed->parentId;
        copy.kind = StorageNodeKind::file;
        copy.name = conflictedCopyName(
            confirmed->name, conflictCopyOwner(), operation.createdAt,
            siblingNames(confirmed->driveId, confirmed->parentId, operation.nodeId));
        copy.metadataVersion = 0;
        copy.sizeBytes = ReplicaStaging::fileSize(*path);
        copy.createdAt = Date::fromSecondsSince1970(now);
        copy.updatedAt = copy.createdAt;
        nodes_.upsertNode(*confirmed, NodeTable::node, UpsertCondition::always);
        nodes_.upsertNode(copy, NodeTable::node, UpsertCondition::always);
        connection_.execute(
            "UPDATE pending_operation\n"
            "SET idempotency_key = ?, node_id = ?, kind = ?, payload = ?,\n"
            "    base_metadata_version = NULL, base_content_version_id = NULL,\n"
            "    attempt_count = ?, next_attempt_at = ?, last_error = NULL,\n"
            "    state = 'pending'\nWHERE id = ?",
            {Binding::text(makeUUIDString()), Binding::text(copy.id), Binding::text("createFile"),
             Binding::blob(copy.toJson(DateForm::referenceSeconds).dump()), Binding::int64(attempt),
             due, opId});
        staging_.resetUploadSession(operation.id);
        return kSiblingCopy;
      }
    }
    return kRestoredNamespace;
  });
  logger_.error("operation_conflict_reconciled", {LogField::priv("operation", operation.id),
                                                  LogField::pub("resolution", resolution)});
  // Every resolution changes the node the change was for, and most put it
  // back to what the service holds while the kernel may still hold the
  // change's bytes.
  announceReset(operation.driveId, {operation.nodeId});
  return resolution;
}

bool ReplicaQueue::dropChangeOfDeletedFile(const PendingOperation& operation) {
  const bool create = operation.kind == PendingOperationKind::createFile;
  if (!create && operation.kind != PendingOperationKind::replaceContent) return false;
  // The transaction's own hold: the staged file is removed after the lock is
  // let go and the change is durable.
  const bool dropped = connection_.transaction([&] {
    std::optional<StorageNode> current = nodes_.anyNode(operation.nodeId);
    if (current && !current->deleted) return false;
    std::optional<UploadSession> upload = staging_.uploadSession(operation.id);
    // A create with a session may already have made the file on the
    // service: it goes through, and the deletion behind it removes the file.
    if (create && upload && upload->sessionId) return false;
    // The staged bytes go the way of a committed change's.
    if (upload) {
      connection_.execute(
          "INSERT OR IGNORE INTO staging_cleanup(path, created_at) VALUES(?, ?)",
          {Binding::text(upload->localPath), Binding::real(Date::now().secondsSince1970())});
    }
    connection_.execute("DELETE FROM pending_operation WHERE id = ?",
                        {Binding::text(operation.id)});
    if (create) {
      // The service never had the file: its deletion and the rest of its
      // queue have nothing to act on.
      const Binding node = Binding::text(operation.nodeId);
      connection_.execute("DELETE FROM pending_operation WHERE node_id = ?", {node});
      connection_.execute("DELETE FROM extended_attribute WHERE node_id = ?", {node});
      connection_.execute("DELETE FROM node WHERE id = ?", {node});
    }
    return true;
  });
  if (!dropped) return false;
  staging_.removeCommittedStagingFiles();
  logger_.notice("content_change_superseded", {LogField::priv("operation", operation.id)});
  return true;
}

}  // namespace varnel
