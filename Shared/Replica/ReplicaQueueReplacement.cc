// Saves that replace a document instead of writing it in place: a safe save
// through a ".sb-" temporary, a new file renamed onto the old one, and a new
// folder renamed onto an empty old one. Each is recorded as what it means,
// so the document keeps its node, identity and history on the service.
#include <cerrno>

#include "Shared/Base/Error.h"
#include "Shared/Records/StorageClientError.h"
#include "Shared/Records/TypedIdentifier.h"
#include "Shared/Replica/ReplicaQueue.h"

namespace varnel {

namespace {

// A save's temporary carries the document's name followed by this marker and any further text, so
// "Report.txt" pairs with a temporary such as "Report.txt.sb-" plus a suffix. It is matched as a
// prefix below.
constexpr std::string_view kSafeSaveTemporaryMarker = ".sb-";
// Seconds back from now within which both the temporary's rename and the new file's create must
// have been queued. With now at 1000, a rename queued at 989 no longer counts as part of the same
// save.
constexpr double kSafeSaveWindow = 10;
// Offsets the creation times of the directory replacement's later operations from one clock
// reading. Ordered by created_at, the queue then holds the trash first, then the move, then the
// rename.
constexpr double kReplacementStepSpacing = 1e-6;

// The new operation records the node's current metadata version and content version as its base.
// Each call gets a fresh id and a fresh idempotency key.
PendingOperation operationFor(const StorageNode& node, PendingOperationKind kind,
                              std::string payload, Date createdAt, Date nextAttemptAt) {
  PendingOperation op;
  op.id = makeUUIDString();
  op.idempotencyKey = makeUUIDString();
  op.driveId = node.driveId;
  op.nodeId = node.id;
  op.kind = kind;
  op.payload = std::move(payload);
  op.baseMetadataVersion = node.metadataVersion;
  op.baseContentVersionId = node.contentVersionId;
  op.createdAt = createdAt;
  op.nextAttemptAt = nextAttemptAt;
  return op;
}

}  // namespace

// Handles a save that renamed the committed document to a temporary and created a new file under
// the old name and place. The rename and the new node are dropped, the document's confirmed row
// comes back, and the staged bytes become a replaceContent of it. Returns the new node's id paired
// with the temporary's, or nullopt when any piece is missing or older than the window.
std::optional<ReplicaQueue::NodeIdReplacement> ReplicaQueue::acceptSafeSaveReplacement(
    std::string_view removing) {
  // The volume may still name a node by the identifier its create had
  // before it committed; held to the end, so no commit slips between this
  // resolution and the change.
  Hold hold(connection_);
  const std::string removingId = nodes_.currentNodeId(removing);
  std::optional<StorageNode> temporary = nodes_.anyNode(removingId);
  if (!temporary) return std::nullopt;
  // The temporary must be a node the service already holds. Its confirmed row still carries the
  // document's original name and parent.
  std::optional<StorageNode> committed = nodes_.confirmedNode(removingId);
  if (!committed) return std::nullopt;
  const std::string prefix = committed->name + std::string(kSafeSaveTemporaryMarker);
  if (temporary->kind != StorageNodeKind::file || temporary->parentId != committed->parentId ||
      temporary->name.compare(0, prefix.size(), prefix) != 0) {
    return std::nullopt;
  }
  health_.requireWritable(temporary->driveId);

  const Date now = Date::now();
  // Both queries below accept only operations created at or after this cutoff.
  const double cutoff = now.secondsSince1970() - kSafeSaveWindow;
  std::optional<NodeIdReplacement> result = connection_.transaction([&]() -> std::optional<
                                                                              NodeIdReplacement> {
    std::optional<std::string> renameId;
    {
      // Takes the latest pending rename of the temporary within the window. Ties on created_at
      // fall to the higher id, so the choice is deterministic.
      SQLiteStatement s = connection_.prepare(
          "SELECT id FROM pending_operation\n"
          "WHERE node_id = ? AND kind = ? AND state = 'pending' AND created_at >= ?\n"
          "ORDER BY created_at DESC, id DESC LIMIT 1",
          {Binding::text(temporary->id), Binding::text("rename"), Binding::real(cutoff)});
      if (s.step()) renameId = s.text(0);
    }
    if (!renameId) return std::nullopt;

    std::string newNode, createId, localPath, uploadState;
    bool quotaPaused = false;
    {
      // Finds a live file under the original name and parent whose create is still pending and
      // whose upload has no session yet, so none of its bytes has gone to the service. The IS
      // comparison also matches a document at the Drive root, whose parent is null.
      SQLiteStatement s = connection_.prepare(
          "SELECT n.id, p.id, u.local_path, u.state, p.quota_paused\nFROM node n\n"
          "JOIN pending_operation p ON p.node_id = n.id\nJOIN upload u ON u.operation_id = p.id\n"
          "WHERE n.drive_id = ? AND n.parent_id IS ? AND n.name = ? AND n.kind = 'file' AND "
          "n.deleted = 0 AND p.kind = ? AND p.state = 'pending' AND p.created_at >= ? AND "
          "u.upload_session_id IS NULL\nORDER BY p.created_at DESC, p.id DESC\nLIMIT 1",
          {Binding::text(committed->driveId), Binding::text(committed->parentId),
           Binding::text(committed->name), Binding::text("createFile"), Binding::real(cutoff)});
      if (!s.step()) return std::nullopt;
      newNode = s.text(0);
      createId = s.text(1);
      localPath = s.text(2);
      uploadState = s.text(3);
      quotaPaused = s.int64(4) != 0;
    }
    // Read before the create is dropped, because the overlay is looked up by the create's id.
    std::optional<ReplacementOverlay> overlay = staging_.uploadOverlay(createId);

    // Attributes set on the new file pass to the temporary's node, which is the document's node
    // and keeps its identity.
    attributes_.moveExtendedAttributes(newNode, temporary->id);
    connection_.execute("DELETE FROM pending_operation WHERE id = ?", {Binding::text(*renameId)});
    nodes_.dropCancellableOperations(newNode);
    connection_.execute("DELETE FROM node WHERE id = ?", {Binding::text(newNode)});
    // Writing the confirmed row back undoes the rename locally: the node regains the document's
    // name and place.
    nodes_.upsertNode(*committed, NodeTable::node, UpsertCondition::always);
    PendingOperation op =
        operationFor(*committed, PendingOperationKind::replaceContent, "{}", now, now);
    nodes_.insertPendingOperation(op);
    // A create that was waiting on quota hands that wait on to the replacement.
    if (quotaPaused) pauseForQuota(op.id);
    // The staged file, its upload state and its overlay move from the dropped create to the new
    // operation, so no bytes are copied or lost.
    staging_.insertUpload(op.id, localPath, uploadState, overlay);
    return NodeIdReplacement{newNode, temporary->id};
  });
  if (result) {
    logger_.info("safe_save_replacement_accepted", {LogField::priv("source", result->first),
                                                    LogField::priv("target", result->second)});
  }
  return result;
}

// A file renamed over another file. The source must be a pending create with a staged upload, and
// the target must have no queued change. The source node goes away, and its bytes become a
// replaceContent of the target, which keeps its id.
ReplicaQueue::NodeIdReplacement ReplicaQueue::acceptAtomicReplacement(std::string_view source,
                                                                      std::string_view target) {
  Hold hold(connection_);
  std::optional<StorageNode> moved = nodes_.anyNode(nodes_.currentNodeId(source));
  std::optional<StorageNode> replaced = nodes_.anyNode(nodes_.currentNodeId(target));
  if (!moved || !replaced || moved->kind != StorageNodeKind::file ||
      replaced->kind != StorageNodeKind::file) {
    throw StorageClientError::unsupported("Atomic replacement needs two files.");
  }
  health_.requireWritable(replaced->driveId);
  const Date now = Date::now();
  connection_.transaction([&] {
    // Either condition throws EBUSY instead of merging two histories of changes.
    if (nodes_.hasPendingOperation(replaced->id)) throw PosixError(EBUSY);
    std::optional<PendingCreateUpload> create = nodes_.pendingCreateUpload(moved->id);
    if (!create) throw PosixError(EBUSY);
    std::optional<ReplacementOverlay> overlay = staging_.uploadOverlay(create->operationId);
    nodes_.dropCancellableOperations(moved->id);
    attributes_.moveExtendedAttributes(moved->id, replaced->id);
    connection_.execute("DELETE FROM node WHERE id = ?", {Binding::text(moved->id)});
    PendingOperation op =
        operationFor(*replaced, PendingOperationKind::replaceContent, "{}", now, now);
    nodes_.insertPendingOperation(op);
    if (create->quotaPaused) pauseForQuota(op.id);
    staging_.insertUpload(op.id, create->localPath, create->uploadState, overlay);
  });
  logger_.info("atomic_replacement_accepted",
               {LogField::priv("source", moved->id), LogField::priv("target", replaced->id)});
  return NodeIdReplacement{moved->id, replaced->id};
}

// A new folder renamed onto an old one. The old folder must be empty. It is trashed, and the new
// folder takes its parent and name through a queued move, a queued rename or both.
void ReplicaQueue::acceptDirectoryReplacement(std::string_view source, std::string_view target) {
  Hold hold(connection_);
  std::optional<StorageNode> moved = nodes_.anyNode(nodes_.currentNodeId(source));
  std::optional<StorageNode> replaced = nodes_.anyNode(nodes_.currentNodeId(target));
  if (!moved || !replaced || moved->kind != StorageNodeKind::folder ||
      replaced->kind != StorageNodeKind::folder || moved->driveId != replaced->driveId ||
      moved->deleted || replaced->deleted) {
    throw PosixError(EINVAL);
  }
  health_.requireWritable(moved->driveId);
  // Only an empty target is accepted. Any child seen here gives ENOTEMPTY.
  if (!nodes_.children(replaced->driveId, replaced->id).empty()) throw PosixError(ENOTEMPTY);

  // These are captured before the transaction, while the source still holds its own place. The one
  // payload, which carries the target's name and parent, serves both the move and the rename.
  const std::optional<std::string> oldParent = moved->parentId;
  const std::string oldName = moved->name;
  const std::string payload = ReplicaNamespace::namePayload(replaced->name, replaced->parentId);
  const Date now = Date::now();
  connection_.transaction([&] {
    if (nodes_.hasPendingOperation(moved->id) || nodes_.hasPendingOperation(replaced->id)) {
      throw PosixError(EBUSY);
    }
    // Refuses to put the source inside its own subtree, which happens when the source is an
    // ancestor of the target's parent.
    if (replaced->parentId && nodes_.ancestorIds(*replaced->parentId).count(moved->id) > 0) {
      throw PosixError(EINVAL);
    }
    StorageNode trashed = *replaced;
    trashed.deleted = true;
    trashed.updatedAt = now;
    nodes_.upsertNode(trashed, NodeTable::node, UpsertCondition::always);
    nodes_.insertPendingOperation(
        operationFor(*replaced, PendingOperationKind::trash, "{}", now, Date::now()));

    // The source itself is excluded when checking the name, so its own row does not block it.
    nodes_.ensureNameAvailable(moved->driveId, replaced->parentId, replaced->name, moved->id);
    StorageNode placed = *moved;
    placed.parentId = replaced->parentId;
    placed.name = replaced->name;
    placed.updatedAt = now;
    nodes_.upsertNode(placed, NodeTable::node, UpsertCondition::always);

    // For example, a new parent and a new name give a move at now plus 1e-6 and a rename at now
    // plus 2e-6. A name change alone puts the rename at now plus 1e-6.
    const bool parentChanged = oldParent != replaced->parentId;
    if (parentChanged) {
      nodes_.insertPendingOperation(operationFor(*moved, PendingOperationKind::move, payload,
                                                 now.adding(kReplacementStepSpacing), Date::now()));
    }
    if (oldName != replaced->name) {
      nodes_.insertPendingOperation(operationFor(
          *moved, PendingOperationKind::rename, payload,
          now.adding(parentChanged ? 2 * kReplacementStepSpacing : kReplacementStepSpacing),
          Date::now()));
    }
  });
  logger_.info("directory_replacement_accepted",
               {LogField::priv("source", moved->id), LogField::priv("target", replaced->id)});
}

}  // namespace varnel
