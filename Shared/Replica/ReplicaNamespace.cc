// The namespace as the volume shows it, and the local changes to it. Every
// change is applied to `node` at once and queued as pending operations; a
// change the service has not seen yet is folded into it where that is safe.
#include "Shared/Replica/ReplicaNamespace.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>

#include "Shared/Base/Error.h"
#include "Shared/Base/JsonFields.h"
#include "Shared/Records/TypedIdentifier.h"

namespace varnel {

namespace {

// A safe-save temporary is named as the original, then this marker, then anything. For "a.txt"
// that is "a.txt.sb-…".
constexpr std::string_view kSafeSaveMarker = ".sb-";
// Passed to Date::adding to push back the due time of either half of a safe save.
constexpr double kSafeSaveDelay = 5;
// Offset added to the rename's created_at when a move is queued with it, so the rename's
// created_at is later than the move's.
constexpr double kStepSpacing = 1e-6;

// Maps the enum to its table name. The return after the switch keeps a value outside the enum
// defined.
const char* tableName(ReplicaNamespace::NodeTable table) {
  switch (table) {
    case ReplicaNamespace::NodeTable::node: return "node";
    case ReplicaNamespace::NodeTable::confirmedNode: return "confirmed_node";
    case ReplicaNamespace::NodeTable::bootstrapNode: return "bootstrap_node";
  }
  return "node";
}

// Takes the vector by value and moves its front element out. An empty result gives nullopt.
std::optional<StorageNode> first(std::vector<StorageNode> nodes) {
  if (nodes.empty()) return std::nullopt;
  return std::move(nodes.front());
}

// An upsert of the node columns into `table` from `source` (a VALUES list
// or a query of kNodeColumns, ending in a line break), without the version
// guard; a query must have a WHERE clause, so that SQLite does not read the
// ON CONFLICT as part of a join.
std::string upsertInto(const std::string& table, std::string_view source) {
  // created_at is inserted but left out of the update list, so an existing row keeps its first
  // creation time.
  return "INSERT INTO " + table +
         "(id, drive_id, parent_id, kind, name, metadata_version,\n"
         "  content_version_id, size_bytes, created_at, updated_at, deleted)\n" +
         std::string(source) +
         "ON CONFLICT(id) DO UPDATE SET\n"
         "  drive_id=excluded.drive_id, parent_id=excluded.parent_id, "
         "kind=excluded.kind,\n"
         "  name=excluded.name, metadata_version=excluded.metadata_version,\n"
         "  content_version_id=excluded.content_version_id, "
         "size_bytes=excluded.size_bytes,\n"
         "  updated_at=excluded.updated_at, deleted=excluded.deleted\n";
}

// True when name is base, then ".sb-", then anything, possibly nothing. Base "a.txt" matches
// "a.txt.sb-x" and "a.txt.sb-", but not "a.txt.sb", which is one character too short.
bool startsWithSafeSaveOf(std::string_view name, std::string_view base) {
  return name.size() >= base.size() + kSafeSaveMarker.size() &&
         name.substr(0, base.size()) == base &&
         name.substr(base.size(), kSafeSaveMarker.size()) == kSafeSaveMarker;
}

// Each call makes fresh UUIDs for both the id and the idempotency key. The base versions, attempt
// count and last error keep PendingOperation's defaults unless the caller sets them.
PendingOperation newOperation(std::string_view driveId, std::string_view nodeId,
                              PendingOperationKind kind, std::string payload, Date createdAt,
                              Date nextAttemptAt) {
  PendingOperation op;
  op.id = makeUUIDString();
  op.idempotencyKey = makeUUIDString();
  op.driveId = std::string(driveId);
  op.nodeId = std::string(nodeId);
  op.kind = kind;
  op.payload = std::move(payload);
  op.createdAt = createdAt;
  op.nextAttemptAt = nextAttemptAt;
  return op;
}

}  // namespace

ReplicaNamespace::ReplicaNamespace(ReplicaConnection& connection, ReplicaDriveHealth& health,
                                   QueuedAnnouncer announceQueued)
    : connection_(connection), health_(health), announceQueued_(std::move(announceQueued)) {}

// Builds {"name": …, "parentId": … or null}. A failure to dump, such as for a name with invalid
// UTF-8, is reported as EILSEQ instead of leaking a Json exception.
std::string ReplicaNamespace::namePayload(std::string_view name,
                                          const std::optional<std::string>& parentId) {
  Json payload = {{"name", std::string(name)},
                  {"parentId", parentId ? Json(*parentId) : Json(nullptr)}};
  try {
    return payload.dump();
  } catch (const Json::exception&) {
    throw PosixError(EILSEQ, "name is not valid UTF-8");
  }
}

// node skips deleted rows, anyNode includes them, and confirmedNode reads confirmed_node instead
// of node.
std::optional<StorageNode> ReplicaNamespace::node(std::string_view id) {
  return first(connection_.nodes(connection_.selectNodes(" FROM node WHERE id = ? AND deleted = 0"),
                                 {Binding::text(std::string(id))}));
}

std::optional<StorageNode> ReplicaNamespace::anyNode(std::string_view id) {
  return first(connection_.nodes(connection_.selectNodes(" FROM node WHERE id = ?"),
                                 {Binding::text(std::string(id))}));
}

std::optional<StorageNode> ReplicaNamespace::confirmedNode(std::string_view id) {
  return first(connection_.nodes(connection_.selectNodes(" FROM confirmed_node WHERE id = ?"),
                                 {Binding::text(std::string(id))}));
}

std::set<std::string> ReplicaNamespace::awaitedCreateResults(
    std::string_view driveId, const std::optional<std::string>& parentId,
    const std::optional<std::string_view>& name) {
  // A send counts while its create waits under the key it went with: a
  // create answered by a refusal is sent again under a new key, so the
  // service made nothing for the sends before. A node with a change of its
  // own is one the user reached, never one hidden from them.
  std::string sql =
      "SELECT n.id FROM sent_create s\n"
      "JOIN pending_operation p\n"
      "  ON p.id = s.operation_id AND p.idempotency_key = s.idempotency_key\n"
      "JOIN node n ON n.drive_id = s.drive_id AND n.parent_id IS s.parent_id\n"
      "  AND n.deleted = 0 AND n.name = s.name AND n.kind = s.kind\n"
      "WHERE s.drive_id = ? AND s.parent_id IS ?\n";
  // parentId may be absent. The query compares parents with IS, so an absent parent matches only
  // Drive-root rows, where parent_id is null.
  Bindings bindings{Binding::text(std::string(driveId)), Binding::text(parentId)};
  if (name) {
    sql += "  AND s.name = ?\n";
    bindings.push_back(Binding::text(std::string(*name)));
  }
  // The first line excludes the create's own local row. The second keeps any node that has an
  // operation of its own.
  sql +=
      "  AND n.id <> p.node_id\n"
      "  AND NOT EXISTS (SELECT 1 FROM pending_operation o WHERE o.node_id = n.id)";
  std::set<std::string> ids;
  connection_.forEachRow(sql, bindings,
                         [&](const SQLiteStatement& row) { ids.insert(row.text(0)); });
  return ids;
}

std::vector<StorageNode> ReplicaNamespace::children(std::string_view driveId,
                                                    const std::optional<std::string>& parentId) {
  Hold hold(connection_);
  std::vector<StorageNode> found =
      parentId
          ? connection_.nodes(connection_.selectNodes(
                                  " FROM node WHERE drive_id = ? AND parent_id = ? AND deleted = 0 "
                                  "ORDER BY name COLLATE NOCASE, id"),
                              {Binding::text(std::string(driveId)), Binding::text(*parentId)})
          : connection_.nodes(
                connection_.selectNodes(" FROM node WHERE drive_id = ? AND parent_id IS NULL AND "
                                        "deleted = 0 ORDER BY name COLLATE NOCASE, id"),
                {Binding::text(std::string(driveId))});
  // Drops the nodes the service made for creates still waiting, so one local create is not listed
  // twice.
  const std::set<std::string> awaited = awaitedCreateResults(driveId, parentId, std::nullopt);
  if (!awaited.empty()) {
    std::erase_if(found, [&](const StorageNode& n) { return awaited.contains(n.id); });
  }
  // Two live rows of one name arise when the service has made a node for a
  // local create (a completed upload, an applied command) and the change
  // feed brings it before the create commits; the commit then merges them.
  std::map<std::string, std::vector<StorageNode>> byName;
  for (const StorageNode& n : found) byName[n.name].push_back(n);
  // When every name is distinct, the list is returned as read, still in case-insensitive name
  // order.
  if (byName.size() == found.size()) return found;
  std::vector<StorageNode> listed;
  listed.reserve(byName.size());
  // Walks the list in sorted order and keeps, for each name, the first row that is either the only
  // one or the preferred one. Clearing the group makes later rows of that name skip. With
  // duplicates y then x, where x is preferred, y is passed over and x is kept.
  for (const StorageNode& n : found) {
    std::vector<StorageNode>& same = byName.at(n.name);
    if (same.empty()) continue;
    if (same.size() == 1 || preferredNode(same).id == n.id) {
      listed.push_back(n);
      same.clear();
    }
  }
  return listed;
}

// A node with a pending operation beats one without, and among equals the smaller id wins.
// sameName must not be empty.
StorageNode ReplicaNamespace::preferredNode(const std::vector<StorageNode>& sameName) {
  // The usual case, one node of the name, needs no reads: a lookup then
  // never waits for the writer.
  if (sameName.size() == 1) return sameName.front();
  Hold hold(connection_);
  const StorageNode* best = nullptr;
  bool bestWaits = false;
  for (const StorageNode& n : sameName) {
    const bool waits = hasPendingOperation(n.id);
    if (!best || (waits && !bestWaits) || (waits == bestWaits && n.id < best->id)) {
      best = &n;
      bestWaits = waits;
    }
  }
  return *best;
}

// Returns the live rows of exactly this name under the parent, minus awaited create results. The
// awaited query runs only when some row was found.
std::vector<StorageNode> ReplicaNamespace::liveNodesNamed(
    std::string_view driveId, const std::optional<std::string>& parentId, std::string_view name) {
  std::vector<StorageNode> found =
      parentId ? connection_.nodes(
                     connection_.selectNodes(" FROM node\nWHERE drive_id = ? AND parent_id = ? AND "
                                             "name = ? AND deleted = 0"),
                     {Binding::text(std::string(driveId)), Binding::text(*parentId),
                      Binding::text(std::string(name))})
               : connection_.nodes(
                     connection_.selectNodes(" FROM node\nWHERE drive_id = ? AND "
                                             "parent_id IS NULL AND name = ? AND "
                                             "deleted = 0"),
                     {Binding::text(std::string(driveId)), Binding::text(std::string(name))});
  if (found.empty()) return found;
  const std::set<std::string> awaited = awaitedCreateResults(driveId, parentId, name);
  std::erase_if(found, [&](const StorageNode& n) { return awaited.contains(n.id); });
  return found;
}

// Lists the id and name of every other live child of the parent whose name is not byte-equal to
// `name`, in name order. Awaited create results are dropped.
std::vector<std::pair<std::string, std::string>> ReplicaNamespace::equivalentNameCandidates(
    std::string_view driveId, const std::optional<std::string>& parentId, std::string_view name) {
  // Two ASCII texts are canonically equivalent only when they are equal, so
  // another spelling of an ASCII name holds a non-ASCII character: for one,
  // only those children are read, from the index that holds only them.
  const bool ascii = std::all_of(name.begin(), name.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::string sql = "SELECT id, name FROM node WHERE drive_id = ? AND ";
  sql += parentId ? "parent_id = ?" : "parent_id IS NULL";
  sql += " AND deleted = 0 AND name <> ?";
  Bindings bindings{Binding::text(std::string(driveId))};
  if (parentId) bindings.push_back(Binding::text(*parentId));
  bindings.push_back(Binding::text(std::string(name)));
  if (ascii) {
    sql += " AND ";
    sql += ReplicaConnection::kNonAsciiNameTerm;
  }
  sql += " ORDER BY name, id";
  std::vector<std::pair<std::string, std::string>> candidates;
  connection_.forEachRow(sql, bindings, [&](const SQLiteStatement& row) {
    candidates.emplace_back(row.text(0), row.text(1));
  });
  if (candidates.empty()) return candidates;
  const std::set<std::string> awaited = awaitedCreateResults(driveId, parentId, std::nullopt);
  std::erase_if(candidates,
                [&](const auto& candidate) { return awaited.contains(candidate.first); });
  return candidates;
}

std::vector<StorageNode> ReplicaNamespace::safeSaveTemporariesOf(
    std::string_view driveId, const std::optional<std::string>& parentId, std::string_view name) {
  // The names that start with name + ".sb-" are one range of the name index:
  // up to name + ".sb." ('.' follows '-'), so a create in a large folder
  // reads only them.
  const std::string first = std::string(name) + std::string(kSafeSaveMarker);
  std::string last = first;
  last.back() = static_cast<char>(last.back() + 1);
  Bindings bindings{Binding::text(std::string(driveId))};
  if (parentId) bindings.push_back(Binding::text(*parentId));
  bindings.push_back(Binding::text(first));
  bindings.push_back(Binding::text(last));
  // The range is half-open: "a.txt.sb-…" names are read, and "a.txt.sb." itself is not.
  return connection_.nodes(
      connection_.selectNodes(std::string(" FROM node WHERE drive_id = ? AND ") +
                              (parentId ? "parent_id = ?" : "parent_id IS NULL") +
                              " AND deleted = 0 AND name >= ? AND name < ? ORDER BY name, id"),
      bindings);
}

// Counts an operation in any state, including ones already claimed or sent.
bool ReplicaNamespace::hasPendingOperation(std::string_view nodeId) {
  Hold hold(connection_);
  return connection_
      .prepare("SELECT 1 FROM pending_operation WHERE node_id = ? LIMIT 1",
               {Binding::text(std::string(nodeId))})
      .step();
}

// Counts only a create still pending, never claimed, and either without an upload row or with one
// that has no upload session. renameOrMove and removeNode fold their change into such a create
// instead of queueing another. The earliest by created_at, then id, wins.
std::optional<PendingOperationKind> ReplicaNamespace::pendingCreateKind(std::string_view nodeId) {
  Hold hold(connection_);
  SQLiteStatement s = connection_.prepare(
      "SELECT p.kind\nFROM pending_operation p\nLEFT JOIN upload u ON u.operation_id = p.id\n"
      "WHERE p.node_id = ?\n  AND p.kind IN (?, ?)\n  AND p.state = 'pending'\n"
      "  AND p.was_claimed = 0\n  AND u.upload_session_id IS NULL\n"
      "ORDER BY p.created_at, p.id LIMIT 1",
      {Binding::text(std::string(nodeId)), Binding::text("createFile"),
       Binding::text("createFolder")});
  if (!s.step()) return std::nullopt;
  return pendingOperationKindFromText(s.text(0));
}

// Unlike pendingCreateKind, this also returns claimed creates and ones with an upload session, and
// it requires an upload row.
std::optional<ReplicaNamespace::PendingCreateUpload> ReplicaNamespace::pendingCreateUpload(
    std::string_view nodeId) {
  Hold hold(connection_);
  SQLiteStatement s = connection_.prepare(
      "SELECT p.id, u.local_path, u.state, p.quota_paused\nFROM pending_operation p\n"
      "JOIN upload u ON u.operation_id = p.id\n"
      "WHERE p.node_id = ? AND p.kind = ? AND p.state = 'pending'\n"
      "ORDER BY p.created_at, p.id LIMIT 1",
      {Binding::text(std::string(nodeId)), Binding::text("createFile")});
  if (!s.step()) return std::nullopt;
  return PendingCreateUpload{s.text(0), s.text(1), s.text(2), s.int64(3) != 0};
}

std::string ReplicaNamespace::resolvedNodeId(std::string_view nodeId) const {
  return mappedNodeId(nodeId);
}

std::string ReplicaNamespace::mappedNodeId(std::string_view nodeId) const {
  MutexLock hold(completedLock_);
  std::string id(nodeId);
  // A create maps once to a service identifier, which never maps again; the
  // bound only guards against a corrupted map looping forever.
  for (std::size_t hops = 0; hops <= completedNodeIds_.size(); ++hops) {
    auto it = completedNodeIds_.find(id);
    if (it == completedNodeIds_.end()) break;
    id = it->second;
  }
  return id;
}

// Takes the connection hold before completedLock_. No code here takes the connection hold while
// holding completedLock_, so the two locks are always taken in that order. replacedNodeIds_ is the
// reverse map, new to old.
void ReplicaNamespace::recordCompletedNodeId(std::string oldId, std::string newId) {
  Hold connectionHold(connection_);
  MutexLock hold(completedLock_);
  replacedNodeIds_[newId] = oldId;
  completedNodeIds_[std::move(oldId)] = std::move(newId);
}

// Under the hold, any call in progress to recordCompletedNodeId finishes first, so the answer
// reflects every identifier recorded so far.
std::string ReplicaNamespace::currentNodeId(std::string_view nodeId) const {
  Hold hold(connection_);
  return resolvedNodeId(nodeId);
}

std::optional<std::string> ReplicaNamespace::replacedNodeId(std::string_view nodeId) const {
  MutexLock hold(completedLock_);
  auto found = replacedNodeIds_.find(std::string(nodeId));
  if (found == replacedNodeIds_.end()) return std::nullopt;
  return found->second;
}

std::optional<StorageNode> ReplicaNamespace::resolvedNode(std::string_view nodeId) {
  if (!connection_.heldByThisThread()) {
    // Beside the writer: a live row under the identifier the map gives is
    // a committed state of that node. Anything else may be a create that
    // committed as a new identifier the map does not name yet (or the
    // reverse): asked again under the hold, where the map and the rows
    // agree.
    if (std::optional<StorageNode> found = node(mappedNodeId(nodeId))) return found;
  }
  Hold hold(connection_);
  return node(resolvedNodeId(nodeId));
}

// Counts only rows not marked deleted.
std::int64_t ReplicaNamespace::liveNodeCount(std::string_view driveId) {
  return connection_.queryInt("SELECT COUNT(*) FROM node WHERE drive_id = ? AND deleted = 0",
                              {Binding::text(std::string(driveId))});
}

// The result includes folderId itself. The walk stops at the root, at a missing row or at a
// deleted row, and a repeat throws EINVAL. For c inside b inside a, it gives {c, b, a}. Moving a
// into c therefore finds a in the set.
std::set<std::string> ReplicaNamespace::ancestorIds(std::string_view folderId) {
  std::set<std::string> seen;
  std::optional<std::string> id = std::string(folderId);
  while (id) {
    if (!seen.insert(*id).second) throw PosixError(EINVAL, "cycle of parent folders");
    std::optional<StorageNode> n = anyNode(*id);
    if (!n || n->deleted) break;
    id = n->parentId;
  }
  return seen;
}

void ReplicaNamespace::upsertNode(const StorageNode& n, NodeTable table,
                                  UpsertCondition condition) {
  const std::string name = tableName(table);
  std::string sql = upsertInto(name, "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)\n");
  // With onlyIfNewer, a row with a lower metadata_version leaves the stored row as it is. An equal
  // version still overwrites it.
  if (condition == UpsertCondition::onlyIfNewer)
    sql += " WHERE excluded.metadata_version >= " + name + ".metadata_version";
  connection_.execute(
      sql, {Binding::text(n.id), Binding::text(n.driveId), Binding::text(n.parentId),
            Binding::text(toText(n.kind)), Binding::text(n.name), Binding::int64(n.metadataVersion),
            Binding::text(n.contentVersionId), Binding::int64(n.sizeBytes),
            Binding::real(n.createdAt.secondsSince1970()),
            Binding::real(n.updatedAt.secondsSince1970()), Binding::int64(n.deleted ? 1 : 0)});
}

void ReplicaNamespace::upsertNodesFrom(NodeTable table, std::string_view select,
                                       const Bindings& bindings) {
  connection_.execute(upsertInto(tableName(table), ReplicaConnection::selectNodes(select) + "\n"),
                      bindings);
}

void ReplicaNamespace::insertPendingOperation(const PendingOperation& op) {
  connection_.execute(
      "INSERT INTO pending_operation(\n  id, idempotency_key, drive_id, node_id, kind, payload,\n"
      "  base_metadata_version, base_content_version_id, created_at,\n"
      "  attempt_count, next_attempt_at, last_error\n) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {Binding::text(op.id), Binding::text(op.idempotencyKey), Binding::text(op.driveId),
       Binding::text(op.nodeId), Binding::text(toText(op.kind)), Binding::blob(op.payload),
       Binding::int64(op.baseMetadataVersion), Binding::text(op.baseContentVersionId),
       Binding::real(op.createdAt.secondsSince1970()), Binding::int64(op.attemptCount),
       Binding::real(op.nextAttemptAt.secondsSince1970()), Binding::text(op.lastError)});
  // A content change is queued with its upload open for writing: it is
  // announced when the file is closed.
  if (op.kind != PendingOperationKind::createFile &&
      op.kind != PendingOperationKind::replaceContent) {
    // The announcer is optional: when none was given, nothing is announced.
    if (announceQueued_) announceQueued_(op.driveId, op.nextAttemptAt);
  }
}

// A missing parent passes the check. A parent in another Drive, or one that is not a folder, gives
// ENOTDIR. Any live sibling of the same name other than `excluding` gives EEXIST. Awaited create
// results do not count, because liveNodesNamed leaves them out.
void ReplicaNamespace::ensureNameAvailable(std::string_view driveId,
                                           const std::optional<std::string>& parentId,
                                           std::string_view name,
                                           const std::optional<std::string>& excluding) {
  if (parentId) {
    std::optional<StorageNode> parent = anyNode(*parentId);
    if (parent && (parent->driveId != driveId || parent->kind != StorageNodeKind::folder)) {
      throw PosixError(ENOTDIR);
    }
  }
  for (const StorageNode& n : liveNodesNamed(driveId, parentId, name)) {
    if (!excluding || n.id != *excluding) throw PosixError(EEXIST);
  }
}

// Deletes only when every operation of the node is still pending and is a createFile, rename or
// move. Anything else, such as a pending trash or a claimed rename, gives EBUSY and deletes
// nothing.
void ReplicaNamespace::dropCancellableOperations(std::string_view nodeId) {
  const Binding node = Binding::text(std::string(nodeId));
  std::int64_t blocking = connection_.queryInt(
      "SELECT COUNT(*) FROM pending_operation WHERE node_id = ?\n"
      "  AND (state != 'pending' OR kind NOT IN ('createFile', 'rename', 'move'))",
      {node});
  if (blocking > 0) throw PosixError(EBUSY);
  connection_.execute("DELETE FROM pending_operation WHERE node_id = ?", {node});
}

std::optional<std::string> ReplicaNamespace::resolvedParentId(
    const std::optional<std::string>& parentId) const {
  if (!parentId) return std::nullopt;
  return resolvedNodeId(*parentId);
}

StorageNode ReplicaNamespace::createItem(std::string_view driveId,
                                         const std::optional<std::string>& requestedParent,
                                         std::string_view name, StorageNodeKind kind,
                                         const std::optional<std::string>& localPath,
                                         std::uint64_t* committedAt,
                                         const std::function<void()>& requireWritable) {
  // Held to the end: a folder whose create commits now cannot get its new
  // identifier between this resolution and the child's rows.
  Hold hold(connection_);
  const std::optional<std::string> parentId = resolvedParentId(requestedParent);
  // A caller-supplied check replaces the Drive health check and is not added to it.
  if (requireWritable) {
    requireWritable();
  } else {
    health_.requireWritable(driveId);
  }
  const Date now = Date::now();
  StorageNode n;
  n.id = makeIdentifier("nod", now);
  n.driveId = std::string(driveId);
  n.parentId = parentId;
  n.kind = kind;
  n.name = std::string(name);
  // Only files get size 0. Folders keep StorageNode's default size.
  if (kind == StorageNodeKind::file) n.sizeBytes = 0;
  n.createdAt = now;
  n.updatedAt = now;
  std::string payload = namePayload(name, parentId);

  // A file that takes the name of a committed file now under a safe-save
  // temporary name is the new half of a safe save: hold it back briefly so
  // the removal of the temporary can turn both into one replacement.
  Date due = now;
  // A committed file that now carries a safe-save name of `name`, yet is still confirmed under
  // `name`, is the old half of the save. For example, "a.txt" renamed to "a.txt.sb-1" makes a new
  // "a.txt" due now plus the delay.
  for (const StorageNode& child : safeSaveTemporariesOf(driveId, parentId, name)) {
    if (child.kind != StorageNodeKind::file || !startsWithSafeSaveOf(child.name, name)) continue;
    std::optional<StorageNode> confirmed = confirmedNode(child.id);
    if (confirmed && confirmed->name == name) {
      due = now.adding(kSafeSaveDelay);
      break;
    }
  }

  const PendingOperationKind opKind = kind == StorageNodeKind::folder
                                          ? PendingOperationKind::createFolder
                                          : PendingOperationKind::createFile;
  PendingOperation op = newOperation(driveId, n.id, opKind, std::move(payload), now, due);
  connection_.transaction([&] {
    // The name check runs in the same transaction as the insert, so a failure leaves neither the
    // row nor the operation.
    ensureNameAvailable(driveId, parentId, name);
    upsertNode(n, NodeTable::node, UpsertCondition::always);
    insertPendingOperation(op);
    if (localPath) {
      // The upload starts in state 'open', and createFile is not announced here.
      connection_.execute(
          "INSERT INTO upload(operation_id, local_path, state, updated_at) VALUES(?, ?, 'open', ?)",
          {Binding::text(op.id), Binding::text(*localPath), Binding::real(now.secondsSince1970())});
    }
    if (kind == StorageNodeKind::folder) {
      connection_.writeActivity(ActivityKind::folderCreated, driveId, n.id, name, std::nullopt,
                                std::nullopt, std::nullopt);
    }
  });
  // Read after the transaction has ended, so it names the commit that included this create.
  if (committedAt) *committedAt = connection_.latestCommitInProcess();
  logger_.info("local_create_accepted",
               {LogField::priv("node", n.id), LogField::pub("kind", toText(kind))});
  return n;
}

void ReplicaNamespace::renameOrMove(std::string_view requestedNode,
                                    const std::optional<std::string>& requestedParent,
                                    std::string_view name) {
  // The volume may still name a node or folder by the identifier its create
  // had before the service gave it another; held to the end, so no commit
  // slips between this resolution and the change.
  Hold hold(connection_);
  const std::string nodeId = resolvedNodeId(requestedNode);
  const std::optional<std::string> parentId = resolvedParentId(requestedParent);
  std::optional<StorageNode> current = node(nodeId);
  if (!current) throw PosixError(ENOENT);
  health_.requireWritable(current->driveId);

  const Date now = Date::now();
  const std::int64_t oldVersion = current->metadataVersion;
  const std::optional<std::string> oldParent = current->parentId;
  const std::string oldName = current->name;
  StorageNode changed = *current;
  changed.name = std::string(name);
  changed.parentId = parentId;
  changed.updatedAt = now;
  const std::string payload = namePayload(name, parentId);

  connection_.transaction([&] {
    // Excluding the node itself lets a move keep the same name, or a rename keep the same parent.
    ensureNameAvailable(changed.driveId, parentId, name, changed.id);
    if (changed.kind == StorageNodeKind::folder && parentId &&
        ancestorIds(*parentId).count(changed.id) > 0) {
      throw PosixError(EINVAL, "a folder cannot move into itself");
    }
    upsertNode(changed, NodeTable::node, UpsertCondition::always);

    // Folded into a create the service cannot have started: its payload takes the new name and
    // parent, and no operation or activity is written.
    if (std::optional<PendingOperationKind> create = pendingCreateKind(changed.id)) {
      connection_.execute(
          "UPDATE pending_operation SET payload = ?\n"
          "WHERE node_id = ? AND kind = ? AND state = 'pending'",
          {Binding::blob(payload), Binding::text(changed.id), Binding::text(toText(*create))});
      return;
    }

    const bool parentChanged = oldParent != parentId;
    const bool nameChanged = oldName != name;
    // The file renamed in place to name + ".sb-…" is the old half of a safe save, so its
    // operations are delayed.
    const bool safeSave = changed.kind == StorageNodeKind::file && !parentChanged &&
                          startsWithSafeSaveOf(name, oldName);
    const Date due = safeSave ? now.adding(kSafeSaveDelay) : now;

    auto queue = [&](PendingOperationKind kind, Date createdAt) {
      PendingOperation op =
          newOperation(changed.driveId, changed.id, kind, payload, createdAt, due);
      // The base versions are those before this change, the state the service is expected to still
      // have.
      op.baseMetadataVersion = oldVersion;
      op.baseContentVersionId = changed.contentVersionId;
      insertPendingOperation(op);
    };
    // Both operations carry the full name-and-parent payload. The rename is created kStepSpacing
    // after the move.
    if (parentChanged) queue(PendingOperationKind::move, now);
    if (nameChanged) {
      queue(PendingOperationKind::rename, parentChanged ? now.adding(kStepSpacing) : now);
    }

    if (safeSave) {
      // Also delays any pending createFile of a live file that already holds the old name in the
      // old parent, the new half of the save when it was created first. MAX keeps a later due time
      // already set. No activity is written for a safe save.
      connection_.execute(
          "UPDATE pending_operation\nSET next_attempt_at = MAX(next_attempt_at, ?)\n"
          "WHERE node_id IN (\n  SELECT id FROM node\n  WHERE drive_id = ?\n"
          "    AND parent_id IS ?\n    AND name = ?\n    AND kind = 'file'\n"
          "    AND deleted = 0\n)\n  AND kind = ?\n  AND state = 'pending'",
          {Binding::real(due.secondsSince1970()), Binding::text(changed.driveId),
           Binding::text(oldParent), Binding::text(oldName), Binding::text("createFile")});
    } else if (nameChanged) {
      connection_.writeActivity(ActivityKind::renamed, changed.driveId, changed.id, name, oldName,
                                std::nullopt, std::nullopt);
    } else if (parentChanged) {
      connection_.writeActivity(ActivityKind::moved, changed.driveId, changed.id, name,
                                std::nullopt, std::nullopt, std::nullopt);
    }
  });
}

void ReplicaNamespace::removeNode(std::string_view requestedNode) {
  Hold hold(connection_);
  std::optional<StorageNode> current = node(resolvedNodeId(requestedNode));
  if (!current) throw PosixError(ENOENT);
  health_.requireWritable(current->driveId);

  const Date now = Date::now();
  StorageNode removed = *current;
  removed.deleted = true;
  removed.updatedAt = now;

  bool cancelled = false;
  std::optional<std::string> stagingPath;
  connection_.transaction([&] {
    // A create the service cannot have started is cancelled: its create operation, attributes and
    // row are deleted, and nothing is queued.
    if (std::optional<PendingOperationKind> create = pendingCreateKind(removed.id)) {
      if (*create == PendingOperationKind::createFile) {
        // Only a createFile can have a staging file. Its path is kept and removed after the
        // transaction, once the rows are gone.
        if (auto upload = pendingCreateUpload(removed.id)) stagingPath = upload->localPath;
      }
      const Binding id = Binding::text(removed.id);
      connection_.execute(
          "DELETE FROM pending_operation WHERE node_id = ? AND kind = ? AND state = 'pending'",
          {id, Binding::text(toText(*create))});
      connection_.execute("DELETE FROM extended_attribute WHERE node_id = ?", {id});
      connection_.execute("DELETE FROM node WHERE id = ?", {id});
      cancelled = true;
      return;
    }
    // Otherwise the row stays, marked deleted, and a trash operation is queued with the versions
    // the row had.
    upsertNode(removed, NodeTable::node, UpsertCondition::always);
    PendingOperation op =
        newOperation(removed.driveId, removed.id, PendingOperationKind::trash, "{}", now, now);
    op.baseMetadataVersion = removed.metadataVersion;
    op.baseContentVersionId = removed.contentVersionId;
    insertPendingOperation(op);
    // No trash activity is written for a name containing ".sb-" anywhere, which covers safe-save
    // temporaries.
    if (removed.name.find(kSafeSaveMarker) == std::string::npos) {
      connection_.writeActivity(ActivityKind::trashed, removed.driveId, removed.id, removed.name,
                                std::nullopt, removed.sizeBytes, std::nullopt);
    }
  });
  if (!cancelled) return;

  if (stagingPath) {
    std::error_code ec;
    std::filesystem::remove(*stagingPath, ec);
    // A staging file that cannot be removed is only logged. The cancel itself has already
    // committed.
    if (ec) {
      logger_.error("canceled_create_staging_cleanup_failed",
                    {LogField::priv("node", removed.id), LogField::pub("error", ec.message())});
    }
  }
  logger_.info("optimistic_create_canceled", {LogField::priv("node", removed.id)});
}

}  // namespace varnel
