// Staged writes: the staging file and upload row behind every changed file,
// reused while nobody sends it and forked once it is being sent, so that the
// bytes under the uploader never change.
#include "Shared/Replica/ReplicaStaging.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "Shared/Base/Error.h"
#include "Shared/Records/TypedIdentifier.h"
#include "Shared/Replica/ReplicaMetadataKeys.h"
#include "Shared/Replica/ReplicaValues.h"
#include "Shared/Replica/StagingFileCopy.h"
#include "Shared/Support/SyncPoint.h"

namespace varnel {

namespace {

// Selects the six columns that stagedUpload reads by position, in that order, for the node's
// newest upload, meaning the one whose pending operation has the latest created_at.
// latestUploadState, latestUploadPath and the reopening UPDATE in openStagedWrite pick their row
// with the same join and ordering.
constexpr const char* kLatestUploadWithOverlay =
    "SELECT u.operation_id, u.local_path, u.source_version_id, u.source_size_bytes,\n"
    "  u.source_valid_bytes, u.dirty_ranges\n"
    "FROM upload u JOIN pending_operation p ON p.id = u.operation_id\n"
    "WHERE p.node_id = ? ORDER BY p.created_at DESC LIMIT 1";

// Wall-clock seconds as a double, the unit of every updated_at and next_attempt_at written here.
double nowSeconds() { return Date::now().secondsSince1970(); }

// Builds a replaceContent operation but does not store it. Its id and idempotency key are two
// separate fresh UUIDs. Its base versions are copied from the node as it stands now, and it is due
// at once because nextAttemptAt equals createdAt.
PendingOperation replaceContentOperation(const StorageNode& node) {
  const Date now = Date::now();
  PendingOperation op;
  op.id = makeUUIDString();
  op.idempotencyKey = makeUUIDString();
  op.driveId = node.driveId;
  op.nodeId = node.id;
  op.kind = PendingOperationKind::replaceContent;
  op.payload = "{}";
  op.baseMetadataVersion = node.metadataVersion;
  op.baseContentVersionId = node.contentVersionId;
  op.createdAt = now;
  op.nextAttemptAt = now;
  return op;
}

// Owns one write-only descriptor and closes it when destroyed, so a throw from length or setLength
// does not leak it. The file is opened without O_CREAT, so a missing staging file throws a
// PosixError carrying errno.
class OpenFile {
 public:
  explicit OpenFile(const std::string& path) : fd_(::open(path.c_str(), O_WRONLY | O_CLOEXEC)) {
    if (fd_ < 0) throw PosixError(errno, "cannot open the staging file");
  }
  ~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  // Seeking to the end yields the size in bytes. It also moves the file offset, which nothing here
  // relies on.
  std::int64_t length() const {
    off_t end = ::lseek(fd_, 0, SEEK_END);
    if (end < 0) throw PosixError(errno, "cannot position in the staging file");
    return end;
  }
  // ftruncate cuts the file or extends it with zero bytes. The fsync makes the new length durable
  // before the caller's transaction records the matching overlay.
  void setLength(std::int64_t length) const {
    if (::ftruncate(fd_, length) != 0) throw PosixError(errno, "cannot size the staging file");
    if (::fsync(fd_) != 0) throw PosixError(errno, "cannot synchronize the staging file");
  }

 private:
  int fd_;
};

}  // namespace

// unsentRoot_ is always set beside the database. stagingRoot_ stays empty unless the database file
// has exactly the expected name.
ReplicaStaging::ReplicaStaging(ReplicaConnection& connection, ReplicaDriveHealth& health,
                               ReplicaNamespace& nodes,
                               ReplicaNamespace::QueuedAnnouncer announceQueued,
                               const std::filesystem::path& databaseURL)
    : connection_(connection),
      health_(health),
      nodes_(nodes),
      announceQueued_(std::move(announceQueued)),
      unsentRoot_(databaseURL.parent_path() / "Unsent Changes") {
  // For example, /data/replica.sqlite gives /data/staging, while /data/test.sqlite leaves
  // stagingRoot_ empty.
  if (databaseURL.filename() == "replica.sqlite") {
    stagingRoot_ = databaseURL.parent_path() / "staging";
  }
}

// Reads only the first row. An overlay is built only when source_version_id (column 2) is not
// NULL, and in that case dirty_ranges (column 5) must decode or the call throws EIO. A row without
// a source version is returned with no overlay, which marks a whole-file write.
std::optional<ReplicaStaging::UploadRow> ReplicaStaging::stagedUpload(std::string_view query,
                                                                      const Bindings& bindings) {
  Hold hold(connection_);
  SQLiteStatement s = connection_.prepare(query, bindings);
  if (!s.step()) return std::nullopt;
  UploadRow row{s.text(0), s.text(1), std::nullopt};
  if (!s.isNull(2)) {
    auto ranges = ReplacementOverlay::decodeDirtyRanges(s.blob(5));
    if (!ranges) throw PosixError(EIO, "upload dirty ranges do not decode");
    row.overlay = ReplacementOverlay{s.text(2), s.int64(3), s.int64(4), std::move(*ranges)};
  }
  return row;
}

// The lock is taken because sourceContentReader_ is guarded by the connection's lock.
void ReplicaStaging::setSourceContentReader(SourceContentReader reader) {
  Hold hold(connection_);
  sourceContentReader_ = std::move(reader);
}

// The identifier is resolved inside the same transaction as the reopen or fork, so both act on one
// consistent view of the rows.
std::optional<std::string> ReplicaStaging::prepareWrite(std::string_view nodeId) {
  return connection_.transaction([&] {
    Hold hold(connection_);
    return openStagedWrite(nodes_.currentNodeId(nodeId));
  });
}

// There are three outcomes. It returns nothing when the node has no upload. It forks when the
// latest operation is in_flight or its upload is uploading, so the bytes being sent stay
// untouched. Otherwise it returns the same file, first setting a staged upload back to open. The
// caller must pass an already resolved identifier.
std::optional<std::string> ReplicaStaging::openStagedWrite(std::string_view nodeId) {
  const std::string id(nodeId);
  std::optional<UploadState> latest = latestUploadState(id);
  if (!latest) return std::nullopt;
  if (latest->operationState == "in_flight" || latest->uploadState == "uploading") {
    return forkStagedWrite(id);
  }
  // The subquery repeats the ordering of latestUploadState, so the row reopened here is the row
  // that was just inspected.
  if (latest->uploadState != "open") {
    connection_.execute(
        "UPDATE upload SET state = 'open', updated_at = ?\nWHERE operation_id = (\n"
        "  SELECT u.operation_id FROM upload u JOIN pending_operation p ON p.id = u.operation_id\n"
        "  WHERE p.node_id = ? ORDER BY p.created_at DESC LIMIT 1\n)",
        {Binding::real(nowSeconds()), Binding::text(id)});
  }
  return latest->localPath;
}

// The clone is named with a fresh UUID and ".whole" in the source's folder. The new upload row
// takes the source's overlay, so the copy still reads its clean ranges from the same source
// version. If storing the operation or upload row throws, the copy is removed and the error
// rethrown. A missing node or upload throws ENOENT.
std::string ReplicaStaging::forkStagedWrite(const std::string& nodeId) {
  std::optional<StorageNode> current = nodes_.node(nodeId);
  if (!current) throw PosixError(ENOENT);
  std::optional<UploadRow> latest = stagedUpload(kLatestUploadWithOverlay, {Binding::text(nodeId)});
  if (!latest) throw PosixError(ENOENT);

  const std::filesystem::path source(latest->localPath);
  const std::filesystem::path copy = source.parent_path() / (makeUUIDString() + ".whole");
  cloneStagingFile(source, copy);
  TEST_SYNC_POINT("ReplicaStore::forkCloned");
  try {
    PendingOperation op = replaceContentOperation(*current);
    nodes_.insertPendingOperation(op);
    insertUpload(op.id, copy.string(), "open", latest->overlay);
    logger_.info("upload_write_forked",
                 {LogField::priv("node", nodeId), LogField::priv("operation", op.id)});
  } catch (...) {
    // The error_code overload keeps a failed removal from replacing the exception being rethrown.
    std::error_code ignored;
    std::filesystem::remove(copy, ignored);
    throw;
  }
  return copy.string();
}

// An existing staged write takes precedence over the caller's localPath. Callers must therefore
// write to the returned path, which may differ from the file they created. The node is resolved
// and checked for existence, for being a folder and for writability before anything is inserted.
std::string ReplicaStaging::beginWrite(std::string_view nodeId, std::string_view localPath,
                                       const std::optional<std::string>& sourceVersionId,
                                       std::int64_t sourceSizeBytes) {
  return connection_.transaction([&]() -> std::string {
    Hold hold(connection_);
    const std::string id = nodes_.currentNodeId(nodeId);
    std::optional<StorageNode> current = nodes_.node(id);
    if (!current || current->kind == StorageNodeKind::folder) throw PosixError(ENOENT);
    health_.requireWritable(current->driveId);
    if (std::optional<std::string> existing = openStagedWrite(id)) return *existing;
    PendingOperation op = replaceContentOperation(*current);
    nodes_.insertPendingOperation(op);
    std::optional<ReplacementOverlay> overlay;
    // An overlay exists only when a source version is given, and that is what lets unwritten
    // ranges be read from that version. Without one, the upload row stores NULL source columns.
    if (sourceVersionId) overlay = ReplacementOverlay::over(*sourceVersionId, sourceSizeBytes);
    insertUpload(op.id, localPath, "open", overlay);
    return std::string(localPath);
  });
}

// Binds the eight values in column order. Without an overlay, the last four are NULL, and
// stagedUpload then reports the row as having no overlay.
void ReplicaStaging::insertUpload(std::string_view operationId, std::string_view localPath,
                                  std::string_view state,
                                  const std::optional<ReplacementOverlay>& overlay) {
  Bindings b{Binding::text(std::string(operationId)), Binding::text(std::string(localPath)),
             Binding::text(std::string(state)), Binding::real(nowSeconds())};
  if (overlay) {
    b.push_back(Binding::text(overlay->sourceVersionId));
    b.push_back(Binding::int64(overlay->sourceSizeBytes));
    b.push_back(Binding::int64(overlay->sourceValidBytes));
    b.push_back(Binding::blob(ReplacementOverlay::encodeDirtyRanges(overlay->dirtyRanges)));
  } else {
    for (int i = 0; i < 4; ++i) b.push_back(Binding::null());
  }
  connection_.execute(
      "INSERT INTO upload(operation_id, local_path, state, updated_at,\n"
      "  source_version_id, source_size_bytes, source_valid_bytes, dirty_ranges)\n"
      "VALUES(?, ?, ?, ?, ?, ?, ?, ?)",
      b);
}

// A negative length is rejected before any transaction starts. before is captured ahead of
// openStagedWrite because that call may reopen or fork the upload and so change its state.
bool ReplicaStaging::resizeStagedFile(std::string_view nodeId, std::int64_t length) {
  if (length < 0) throw PosixError(EINVAL, "negative length");
  return connection_.transaction([&] {
    Hold hold(connection_);
    const std::string id = nodes_.currentNodeId(nodeId);
    std::optional<UploadState> before = latestUploadState(id);
    if (!before) return false;
    std::optional<std::string> path = openStagedWrite(id);
    if (!path) return false;
    OpenFile file(*path);
    const std::int64_t current = file.length();
    // Bytes that growth adds must read as zeros, not as source bytes.
    if (current < length) truncateStagedWrite(id, current);
    file.setLength(length);
    truncateStagedWrite(id, length);
    // If the upload was not open beforehand, openStagedWrite reopened it or forked a new open
    // upload at this path. Matching on this path and on the open state returns that row to staged,
    // so a resize alone leaves no upload open.
    if (before->uploadState != "open") {
      connection_.execute(
          "UPDATE upload SET state = 'staged', updated_at = ? WHERE local_path = ? AND state = "
          "'open'",
          {Binding::real(nowSeconds()), Binding::text(*path)});
    }
    return true;
  });
}

// Does nothing when there is no upload or no overlay. It rewrites only source_valid_bytes and
// dirty_ranges of the newest upload. It opens no transaction itself: resizeStagedFile calls it
// inside one, and markDirty calls it without one.
void ReplicaStaging::updateOverlay(std::string_view nodeId,
                                   const std::function<void(ReplacementOverlay&)>& change) {
  Hold hold(connection_);
  const std::string id = nodes_.currentNodeId(nodeId);
  std::optional<UploadRow> latest = stagedUpload(kLatestUploadWithOverlay, {Binding::text(id)});
  if (!latest || !latest->overlay) return;
  change(*latest->overlay);
  const std::string encoded = ReplacementOverlay::encodeDirtyRanges(latest->overlay->dirtyRanges);
  connection_.execute(
      "UPDATE upload SET source_valid_bytes = ?, dirty_ranges = ?, updated_at = ? WHERE "
      "operation_id = ?",
      {Binding::int64(latest->overlay->sourceValidBytes), Binding::blob(encoded),
       Binding::real(nowSeconds()), Binding::text(latest->operationId)});
}

void ReplicaStaging::truncateStagedWrite(std::string_view nodeId, std::int64_t size) {
  updateOverlay(nodeId, [size](ReplacementOverlay& o) { o.truncate(size); });
}

void ReplicaStaging::markDirty(std::string_view nodeId, ByteRange range) {
  TEST_SYNC_POINT("ReplicaStore::markDirty");
  updateOverlay(nodeId, [range](ReplacementOverlay& o) { o.insertDirtyRange(range); });
}

// The overlay is empty for a whole-file write.
std::optional<StagedUpload> ReplicaStaging::latestStagedUpload(std::string_view nodeId) {
  Hold hold(connection_);
  std::optional<UploadRow> row =
      stagedUpload(kLatestUploadWithOverlay, {Binding::text(nodes_.currentNodeId(nodeId))});
  if (!row) return std::nullopt;
  return StagedUpload{row->localPath, row->overlay};
}

std::optional<std::string> ReplicaStaging::latestUploadPath(std::string_view nodeId) {
  Hold hold(connection_);
  SQLiteStatement s = connection_.prepare(
      "SELECT u.local_path FROM upload u\nJOIN pending_operation p ON p.id = u.operation_id\n"
      "WHERE p.node_id = ? ORDER BY p.created_at DESC LIMIT 1",
      {Binding::text(nodes_.currentNodeId(nodeId))});
  if (!s.step()) return std::nullopt;
  return s.text(0);
}

// Rows are sorted by node and then newest first, and try_emplace keeps the first path per node, so
// older uploads of the same node are ignored. Using IS instead of = lets a NULL parent match NULL
// parent_id values.
std::unordered_map<std::string, std::string> ReplicaStaging::latestUploadPathsOfChildren(
    std::string_view driveId, const std::optional<std::string>& parentId) {
  std::unordered_map<std::string, std::string> paths;
  // Latest first within each node, so the first row of a node is its path.
  connection_.forEachRow(
      "SELECT p.node_id, u.local_path FROM node n\n"
      "JOIN pending_operation p ON p.node_id = n.id\n"
      "JOIN upload u ON u.operation_id = p.id\n"
      "WHERE n.drive_id = ? AND n.parent_id IS ? AND n.deleted = 0\n"
      "ORDER BY p.node_id, p.created_at DESC",
      {Binding::text(std::string(driveId)), Binding::text(parentId)},
      [&](const SQLiteStatement& s) { paths.try_emplace(s.text(0), s.text(1)); });
  return paths;
}

// The three strings are the local path, the upload's state and the operation's state, read from
// the newest upload.
std::optional<ReplicaStaging::UploadState> ReplicaStaging::latestUploadState(
    std::string_view nodeId) {
  Hold hold(connection_);
  SQLiteStatement s = connection_.prepare(
      "SELECT u.local_path, u.state, p.state\nFROM upload u\n"
      "JOIN pending_operation p ON p.id = u.operation_id\nWHERE p.node_id = ?\n"
      "ORDER BY p.created_at DESC\nLIMIT 1",
      {Binding::text(nodes_.currentNodeId(nodeId))});
  if (!s.step()) return std::nullopt;
  return UploadState{s.text(0), s.text(1), s.text(2)};
}

// now is read once, so both UPDATEs and the announcement use the same instant.
void ReplicaStaging::markUploadReady(std::string_view nodeId) {
  const double now = nowSeconds();
  bool delayedCreate = false;
  // Without a sync of its own: lost at a power cut, the mount marks every
  // upload left open ready again, and the next durable commit syncs it.
  connection_.transactionWithoutSync([&] {
    Hold hold(connection_);
    const Binding id = Binding::text(nodes_.currentNodeId(nodeId));
    connection_.execute(
        "UPDATE upload SET state = 'staged', updated_at = ?\nWHERE operation_id IN (\n"
        "  SELECT id FROM pending_operation WHERE node_id = ?\n) AND state = 'open'",
        {Binding::real(now), id});
    connection_.execute(
        "UPDATE pending_operation SET next_attempt_at = ?\n"
        "WHERE node_id = ? AND kind = ? AND state = 'pending'",
        {Binding::real(now + 1), id, Binding::text("createFile")});
    // lastChangeCount counts the createFile UPDATE just before it, so it must be read before any
    // other statement runs. A non-zero count means a new file was deferred by one second.
    delayedCreate = connection_.lastChangeCount() > 0;
  });
  // An edit is sendable at once, a new file a second later. The node's
  // Drive is not read here: a listener of another Drive only looks once
  // for nothing.
  if (announceQueued_)
    announceQueued_({}, Date::fromSecondsSince1970(delayedCreate ? now + 1 : now));
  logger_.info("upload_ready", {LogField::priv("node", std::string(nodeId))});
}

// The session id and part size stay empty until recordUploadSession stores them.
std::optional<ReplicaStaging::UploadSession> ReplicaStaging::uploadSession(
    std::string_view operationId) {
  Hold hold(connection_);
  SQLiteStatement s = connection_.prepare(
      "SELECT local_path, upload_session_id, part_size_bytes FROM upload WHERE operation_id = ?",
      {Binding::text(std::string(operationId))});
  if (!s.step()) return std::nullopt;
  return UploadSession{s.text(0), s.optionalText(1), s.optionalInt64(2)};
}

// Setting state to uploading makes every later openStagedWrite fork a copy instead of writing this
// file.
void ReplicaStaging::recordUploadSession(std::string_view operationId, std::string_view sessionId,
                                         std::int64_t partSizeBytes) {
  connection_.execute(
      "UPDATE upload SET upload_session_id = ?, part_size_bytes = ?, state = 'uploading',\n"
      "  updated_at = ?\nWHERE operation_id = ?",
      {Binding::text(std::string(sessionId)), Binding::int64(partSizeBytes),
       Binding::real(nowSeconds()), Binding::text(std::string(operationId))});
}

// Returns nothing when the metadata key is unset. Otherwise it returns whatever parseDouble yields
// for the stored text.
std::optional<double> ReplicaStaging::uploadThroughput() {
  std::optional<std::string> value = connection_.metadataValue(metadata_keys::kUploadThroughput);
  if (!value) return std::nullopt;
  return replica_values::parseDouble(*value);
}

void ReplicaStaging::setUploadThroughput(double bytesPerSecond) {
  connection_.setMetadataValue(metadata_keys::kUploadThroughput,
                               replica_values::formatDouble(bytesPerSecond));
}

// Only this node's rows that read from from are changed. Their valid bytes and dirty ranges are
// kept, because the clean ranges are identical in both versions.
void ReplicaStaging::moveStagedSources(std::string_view nodeId, std::string_view from,
                                       std::string_view to, std::int64_t toSizeBytes) {
  connection_.execute(
      "UPDATE upload SET source_version_id = ?, source_size_bytes = ?\n"
      "WHERE source_version_id = ?\n"
      "  AND operation_id IN (SELECT id FROM pending_operation WHERE node_id = ?)",
      {Binding::text(std::string(to)), Binding::int64(toSizeBytes),
       Binding::text(std::string(from)), Binding::text(std::string(nodeId))});
}

// Uses the same six-column order as kLatestUploadWithOverlay, but addresses the row by operation
// instead of by node.
std::optional<ReplacementOverlay> ReplicaStaging::uploadOverlay(std::string_view operationId) {
  std::optional<UploadRow> row = stagedUpload(
      "SELECT operation_id, local_path, source_version_id, source_size_bytes, source_valid_bytes,\n"
      "  dirty_ranges\nFROM upload WHERE operation_id = ?",
      {Binding::text(std::string(operationId))});
  if (!row) return std::nullopt;
  return row->overlay;
}

void ReplicaStaging::setUploadedBytes(std::string_view operationId, std::int64_t bytes) {
  connection_.execute("UPDATE upload SET uploaded_bytes = ? WHERE operation_id = ?",
                      {Binding::int64(bytes), Binding::text(std::string(operationId))});
}

// Clears the session, its parts and its progress, and returns the row to staged. A later send then
// starts a new session, and new writes can reuse the file again unless the operation is in_flight.
void ReplicaStaging::resetUploadSession(std::string_view operationId) {
  connection_.execute(
      "UPDATE upload\nSET upload_session_id = NULL, uploaded_parts = NULL, uploaded_bytes = 0,\n"
      "    part_size_bytes = NULL, state = 'staged', updated_at = ?\nWHERE operation_id = ?",
      {Binding::real(nowSeconds()), Binding::text(std::string(operationId))});
}

// The reset and the new idempotency key commit together. With no key given, the existing key is
// kept. The log line is written only after the commit.
void ReplicaStaging::restartUploadSession(std::string_view operationId,
                                          const std::optional<std::string>& idempotencyKey) {
  connection_.transaction([&] {
    resetUploadSession(operationId);
    if (idempotencyKey) {
      connection_.execute(
          "UPDATE pending_operation SET idempotency_key = ? WHERE id = ?",
          {Binding::text(*idempotencyKey), Binding::text(std::string(operationId))});
    }
  });
  logger_.info("upload_session_restarted", {LogField::priv("operation", std::string(operationId))});
}

// upload_session_id is selected but not used; only the path is returned.
std::optional<std::string> ReplicaStaging::uploadRecord(std::string_view operationId) {
  Hold hold(connection_);
  SQLiteStatement s =
      connection_.prepare("SELECT local_path, upload_session_id FROM upload WHERE operation_id = ?",
                          {Binding::text(std::string(operationId))});
  if (!s.step()) return std::nullopt;
  return s.text(0);
}

}  // namespace varnel
