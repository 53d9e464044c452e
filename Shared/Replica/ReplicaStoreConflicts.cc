// An operation the service rejected as a conflict becomes something that can
// be sent again or that gives the change up, never losing staged content.
#include <algorithm>
#include <cctype>
#include <filesystem>

#include "Shared/Records/ConflictedCopyName.h"
#include "Shared/Records/TypedIdentifier.h"
#include "Shared/Replica/ReplicaStore.h"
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

// Removes the dashes from a fresh UUID, lowercases the hex digits and keeps the first 26. The
// result is prefixed "nod_", for example "nod_" followed by 26 lowercase hex characters.
std::string newCopyIdentifier() {
  std::string hex;
  for (char c : makeUUIDString()) {
    if (c != '-') hex.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return "nod_" + hex.substr(0, 26);
}

// False for an absent path and for any filesystem error while checking.
bool fileExists(const std::optional<std::string>& path) {
  std::error_code ec;
  return path && std::filesystem::exists(*path, ec);
}

}  // namespace

// The service's last confirmed row replaces the local one. A node that was never confirmed has its
// local row deleted. The operation row is then dropped, so callers run this inside a transaction.
void ReplicaStore::restoreConfirmedState(const PendingOperation& operation) {
  if (std::optional<StorageNode> confirmed = confirmedNode(operation.nodeId)) {
    upsertNode(*confirmed, NodeTable::node, UpsertCondition::always);
  } else {
    execute("DELETE FROM node WHERE id = ?", {Binding::text(operation.nodeId)});
  }
  execute("DELETE FROM pending_operation WHERE id = ?", {Binding::text(operation.id)});
}

std::string ReplicaStore::reconcileConflict(const PendingOperation& operation) {
  const Binding opId = Binding::text(operation.id);
  // Names are compared lowercased, so "Report" and "report" collide. The node named by `except` is
  // left out.
  auto siblingNames = [&](const std::string& driveId, const std::optional<std::string>& parent,
                          const std::string& except) {
    std::set<std::string> names;
    for (const StorageNode& child : children(driveId, parent)) {
      if (child.id != except) names.insert(text::lowercased(child.name));
    }
    return names;
  };

  // Every resolution runs in one transaction. An exception rolls back all of its writes and skips
  // the log below.
  const std::string resolution = transaction([&]() -> std::string {
    const double now = Date::now().secondsSince1970();
    // A namespace change the service rejected is undone, not retried.
    switch (operation.kind) {
      case PendingOperationKind::rename:
      case PendingOperationKind::move:
      case PendingOperationKind::trash:
      case PendingOperationKind::restore:
        restoreConfirmedState(operation);
        return kRestoredNamespace;

      case PendingOperationKind::createFile:
      case PendingOperationKind::createFolder: {
        std::optional<StorageNode> current = anyNode(operation.nodeId);
        // The optimistic node is already gone, so only its operation remains to drop.
        if (!current) {
          execute("DELETE FROM pending_operation WHERE id = ?", {opId});
          return kDiscardedMissingCreate;
        }
        if (operation.kind == PendingOperationKind::createFile) {
          std::optional<std::string> path = uploadRecord(operation.id);
          // Only a recorded path whose file is missing discards the create. With no upload record
          // at all, the create goes on to be renamed and retried.
          if (path && !fileExists(path)) {
            const Binding node = Binding::text(operation.nodeId);
            execute("DELETE FROM pending_operation WHERE id = ?", {opId});
            execute("DELETE FROM extended_attribute WHERE node_id = ?", {node});
            execute("DELETE FROM node WHERE id = ?", {node});
            return kDiscardedContentless;
          }
        }
        // Its own current name counts as taken, so a retry never reuses it.
        std::set<std::string> taken = siblingNames(current->driveId, std::nullopt, current->id);
        taken.insert(text::lowercased(current->name));
        StorageNode renamed = *current;
        renamed.name =
            conflictedCopyName(current->name, conflictCopyOwner(), operation.createdAt, taken);
        renamed.parentId = std::nullopt;
        renamed.updatedAt = Date::fromSecondsSince1970(now);
        upsertNode(renamed, NodeTable::node, UpsertCondition::always);
        // A fresh idempotency key makes the retry a new request to the service. The attempt count
        // and error are cleared, and the operation is due now. The payload carries the new name
        // with no parent.
        execute(
            "UPDATE pending_operation\nSET idempotency_key = ?, payload = ?, attempt_count = 0,\n"
            "    next_attempt_at = ?, last_error = NULL, state = 'pending'\nWHERE id = ?",
            {Binding::text(makeUUIDString()),
             Binding::blob(namePayload(renamed.name, std::nullopt)), Binding::real(now), opId});
        resetUploadSession(operation.id);
        return kMovedToRoot;
      }

      case PendingOperationKind::replaceContent: {
        std::optional<StorageNode> confirmed = confirmedNode(operation.nodeId);
        // No confirmed node means the file is gone on the service. The edit is kept in Unsent
        // Changes when its staged file exists, then restoreConfirmedState deletes the local row.
        // moved is false when there is no upload record or no file.
        if (!confirmed) {
          const bool moved = moveToUnsentChanges(operation.id, operation.driveId, operation.nodeId);
          restoreConfirmedState(operation);
          return moved ? kKeptDeletedEdit : kRemovedDeletedEdit;
        }
        std::optional<std::string> path = uploadRecord(operation.id);
        // With no staged bytes to keep, the confirmed file comes back and the edit is dropped.
        if (!fileExists(path)) {
          restoreConfirmedState(operation);
          return kRestoredFile;
        }
        // The content is unchanged since the edit began, and only the metadata moved on or its
        // base was unknown. For example, a base of content v7 and metadata 3 against a confirmed
        // v7 and metadata 5 retries with base 5.
        if (confirmed->contentVersionId == operation.baseContentVersionId &&
            (!operation.baseMetadataVersion ||
             *operation.baseMetadataVersion != confirmed->metadataVersion)) {
          execute(
              "UPDATE pending_operation\n"
              "SET idempotency_key = ?, base_metadata_version = ?, attempt_count = 0,\n"
              "    next_attempt_at = ?, last_error = NULL, state = 'pending'\nWHERE id = ?",
              {Binding::text(makeUUIDString()), Binding::int64(confirmed->metadataVersion),
               Binding::real(now), opId});
          resetUploadSession(operation.id);
          return kRebased;
        }
        // The content changed on the service, so the staged bytes become a new file beside the
        // original. The original node takes its confirmed row back, and the operation turns into a
        // createFile of the copy with no base versions.
        StorageNode copy;
        copy.id = newCopyIdentifier();
        copy.driveId = confirmed->driveId;
        copy.parentId = confirmed->parentId;
        copy.kind = StorageNodeKind::file;
        copy.name = conflictedCopyName(
            confirmed->name, conflictCopyOwner(), operation.createdAt,
            siblingNames(confirmed->driveId, confirmed->parentId, operation.nodeId));
        // The copy has never been confirmed, so it starts at metadata version 0. Its size is read
        // from the staged file and is 0 if stat fails.
        copy.metadataVersion = 0;
        copy.sizeBytes = fileSize(*path);
        copy.createdAt = Date::fromSecondsSince1970(now);
        copy.updatedAt = copy.createdAt;
        upsertNode(*confirmed, NodeTable::node, UpsertCondition::always);
        upsertNode(copy, NodeTable::node, UpsertCondition::always);
        execute(
            "UPDATE pending_operation\n"
            "SET idempotency_key = ?, node_id = ?, kind = ?, payload = ?,\n"
            "    base_metadata_version = NULL, base_content_version_id = NULL,\n"
            "    attempt_count = 0, next_attempt_at = ?, last_error = NULL,\n"
            "    state = 'pending'\nWHERE id = ?",
            {Binding::text(makeUUIDString()), Binding::text(copy.id), Binding::text("createFile"),
             Binding::blob(copy.toJson(DateForm::referenceSeconds).dump()), Binding::real(now),
             opId});
        resetUploadSession(operation.id);
        return kSiblingCopy;
      }
    }
    // Reached only by a kind that no case lists, and it returns without changing any row.
    return kRestoredNamespace;
  });
  // Logged after the transaction commits, with the resolution text that is also returned.
  logger_.error("operation_conflict_reconciled", {LogField::priv("operation", operation.id),
                                                  LogField::pub("resolution", resolution)});
  return resolution;
}

}  // namespace varnel
