/*
 * Runs the host's read queries on the shared replica through ReplicaConnection and turns their
 * rows into the records the host shows. Most reads are one bound statement mapped row by row.
 * activeTransfers collects its rows first and only then looks at the staging files.
 * proxyFolderStatuses merges two queries into per-folder groups, then resolves each folder's path,
 * drops folders that ReplicaNamespace no longer shows, and sorts. Pull health comes from
 * ReplicaDriveHealth.
 */
#include "Shared/Replica/AppReplicaStore.h"

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <map>

#include "Shared/Base/JsonFields.h"
#include "Shared/Replica/ReplicaValues.h"
#include "Shared/Support/Text.h"

namespace varnel {
namespace {

ReplicaBinding limitBinding(std::int64_t limit) {
  return ReplicaBinding::int64(std::clamp<std::int64_t>(limit, 0, INT32_MAX));
}

// Any value that is not a string empties the whole map, even when the other values are strings; a
// parse that throws also gives an empty map.
std::map<std::string, std::string> decodeFields(const std::string& bytes) {
  try {
    Json j = json_fields::parse(bytes);
    if (!j.is_object()) return {};
    std::map<std::string, std::string> fields;
    for (const auto& [key, value] : j.items()) {
      if (!value.is_string()) return {};
      fields[key] = value.get<std::string>();
    }
    return fields;
  } catch (const std::exception&) {
    return {};
  }
}

// Trailing slashes go first, so "/a/b/" gives "b"; a bare "/" and a text with no slash come back
// whole.
std::string lastPathComponent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos || path.size() == 1) return std::string(path);
  return std::string(path.substr(slash + 1));
}

// A staging file that is missing or cannot be stat'ed shows as size 0 instead of failing the
// listing.
std::int64_t fileSizeOrZero(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<std::int64_t>(st.st_size);
}

// Example: 3 gives "?, ?, ?", one placeholder for each bound Drive identifier; 0 gives an empty
// text.
std::string placeholders(std::size_t count) {
  std::string list;
  for (std::size_t i = 0; i < count; ++i) list += i == 0 ? "?" : ", ?";
  return list;
}

// Always returns at least one element: an empty text gives one empty line, and "a\n" gives "a" and
// then an empty line.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return lines;
    start = end + 1;
  }
}

}  // namespace

AppReplicaStore::AppReplicaStore(const std::filesystem::path& databaseURL)
    : connection_(databaseURL) {}

// Each count is its own statement, so while the extension writes, the numbers may come from
// different moments. Only the stored text "1" counts as awaiting a pull.
StorageOperationalSnapshot AppReplicaStore::operationalSnapshot() {
  StorageOperationalSnapshot snapshot;
  snapshot.pendingOperations = connection_.queryInt("SELECT COUNT(*) FROM pending_operation");
  snapshot.activeUploads = connection_.queryInt(
      "SELECT COUNT(*) FROM upload u\n"
      "JOIN pending_operation p ON p.id = u.operation_id\n"
      "WHERE p.quota_paused = 0");
  snapshot.connectivityKnownOffline = health_.isKnownOffline();
  snapshot.awaitingPullAfterSignIn = connection_.metadataValue("awaitingPullAfterSignIn") == "1";
  return snapshot;
}

// With GROUP BY each Drive comes once; should one repeat, emplace keeps its first count.
std::map<std::string, std::int64_t> AppReplicaStore::countsByDrive(const char* sql) {
  std::map<std::string, std::int64_t> counts;
  connection_.forEachRow(sql, {},
                         [&](const SQLiteStatement& s) { counts.emplace(s.text(0), s.int64(1)); });
  return counts;
}

std::map<std::string, std::int64_t> AppReplicaStore::pendingOperationCountsByDrive() {
  return countsByDrive("SELECT drive_id, COUNT(*) FROM pending_operation GROUP BY drive_id");
}

std::map<std::string, std::int64_t> AppReplicaStore::activeUploadCountsByDrive() {
  return countsByDrive(
      "SELECT p.drive_id, COUNT(*) FROM upload u\n"
      "JOIN pending_operation p ON p.id = u.operation_id\n"
      "WHERE p.quota_paused = 0 GROUP BY p.drive_id");
}

std::vector<DiagnosticEvent> AppReplicaStore::recentDiagnostics(std::int64_t limit) {
  std::vector<DiagnosticEvent> events;
  connection_.forEachRow(
      "SELECT id, timestamp, category, message, fields\n"
      "FROM diagnostic ORDER BY timestamp DESC LIMIT ?",
      {limitBinding(limit)}, [&](const SQLiteStatement& s) {
        // Timestamps are stored as seconds since 1970 in a real column.
        events.push_back(DiagnosticEvent{s.text(0), Date::fromSecondsSince1970(s.real(1)),
                                         s.text(2), s.text(3), decodeFields(s.blob(4))});
      });
  return events;
}

std::optional<StorageNode> AppReplicaStore::nodeRow(std::string_view nodeId) {
  std::vector<StorageNode> rows = connection_.nodes(
      "SELECT id, drive_id, parent_id, kind, name, metadata_version, content_version_id, "
      "size_bytes, created_at, updated_at, deleted FROM node WHERE id = ?",
      {ReplicaBinding::text(std::string(nodeId))});
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

std::vector<ActivityEvent> AppReplicaStore::recentActivity(std::int64_t limit) {
  std::vector<ActivityEvent> events;
  connection_.forEachRow(
      "SELECT id, timestamp, kind, drive_id, node_id, name, detail, size_bytes, change_count\n"
      "FROM activity ORDER BY timestamp DESC LIMIT ?",
      {limitBinding(limit)}, [&](const SQLiteStatement& s) {
        // A NULL kind, or a text activityKindFromText does not recognise, drops that row and the
        // rest of the list still comes back.
        std::optional<ActivityKind> kind =
            s.isNull(2) ? std::nullopt : activityKindFromText(s.text(2));
        if (!kind) return;
        events.push_back(ActivityEvent{s.text(0), Date::fromSecondsSince1970(s.real(1)), *kind,
                                       s.text(3), s.optionalText(4), s.text(5), s.optionalText(6),
                                       s.optionalInt64(7), s.optionalInt64(8)});
      });
  return events;
}

// A metadata read that throws only skips that Drive. Example: stored values "100" and "50" give
// the date 50 seconds after 1970.
std::optional<Date> AppReplicaStore::earliestLastSuccessfulPull(
    const std::vector<std::string>& driveIds) noexcept {
  std::optional<Date> earliest;
  for (const std::string& driveId : driveIds) {
    std::optional<std::string> value;
    try {
      value = connection_.metadataValue("lastSuccessfulPullAt:" + driveId);
    } catch (...) {
      continue;
    }
    if (!value) continue;
    std::optional<double> seconds = replica_values::parseDouble(*value);
    if (!seconds) continue;
    Date at = Date::fromSecondsSince1970(*seconds);
    if (!earliest || at < *earliest) earliest = at;
  }
  return earliest;
}

std::optional<SyncPullStall> AppReplicaStore::oldestPullStall(
    const std::vector<std::string>& driveIds) noexcept {
  std::optional<SyncPullStall> oldest;
  for (const std::string& driveId : driveIds) {
    std::optional<SyncPullStall> stall = health_.pullHealth(driveId);
    // Gives nothing for an empty list or when no Drive has a stall.
    if (stall && (!oldest || stall->since < oldest->since)) oldest = std::move(stall);
  }
  return oldest;
}

std::vector<ActiveTransfer> AppReplicaStore::activeTransfers(std::int64_t limit) {
  std::vector<TransferRow> rows;
  // The comparison p.state = 'in_flight' comes back as 0 or 1 and becomes the in-flight flag. The
  // LEFT JOIN keeps uploads whose node row is gone, with a NULL name.
  connection_.forEachRow(
      "SELECT p.id, p.drive_id, n.name, u.local_path, u.state, p.attempt_count,\n"
      "       u.uploaded_bytes, p.state = 'in_flight'\n"
      "FROM upload u\n"
      "JOIN pending_operation p ON p.id = u.operation_id\n"
      "LEFT JOIN node n ON n.id = p.node_id\n"
      "WHERE p.quota_paused = 0\n"
      "ORDER BY p.created_at LIMIT ?",
      {limitBinding(limit)}, [&](const SQLiteStatement& s) {
        rows.push_back(TransferRow{s.text(0), s.text(1), s.optionalText(2), s.text(3), s.text(4),
                                   s.int64(5), s.int64(6), s.int64(7) != 0});
      });
  // The staging files are looked at after the lock is released: a slow disk
  // never holds up the connection.
  std::vector<ActiveTransfer> transfers;
  transfers.reserve(rows.size());
  for (TransferRow& row : rows) {
    // A transfer whose node is gone takes the staging file's last path component as its name.
    transfers.push_back(ActiveTransfer{row.id, row.driveId,
                                       row.name ? *row.name : lastPathComponent(row.path),
                                       fileSizeOrZero(row.path), transferStateFromText(row.state),
                                       row.attempts, row.uploadedBytes, row.isInFlight});
  }
  return transfers;
}

std::vector<StorageProblem> AppReplicaStore::failingOperations(std::int64_t limit) {
  std::vector<StorageProblem> problems;
  // no_write_access marks a 403 on a Drive whose stored permission is neither edit nor manage; a
  // missing permission row counts as neither. Rows the extension has in flight are left out unless
  // paused for quota. LIMIT MAX(?, count) widens the limit to fit every paused or no-write-access
  // row, and the ORDER BY puts those rows first, so they are the ones kept.
  connection_.forEachRow(
      "WITH failing AS (\n"
      "  SELECT p.id, p.drive_id, n.name, p.kind, p.attempt_count, p.last_error,\n"
      "         p.next_attempt_at, p.quota_paused, p.last_error_code, p.created_at,\n"
      "         p.last_error_code = 'server_403'\n"
      "           AND COALESCE(permission.value, '') NOT IN ('edit', 'manage') AS "
      "no_write_access\n"
      "  FROM pending_operation p\n"
      "  LEFT JOIN node n ON n.id = p.node_id\n"
      "  LEFT JOIN metadata permission ON permission.key = 'permission:' || p.drive_id\n"
      "  WHERE p.quota_paused = 1 OR (p.last_error IS NOT NULL AND p.state <> 'in_flight')\n"
      ")\n"
      "SELECT id, drive_id, name, kind, attempt_count, last_error, next_attempt_at, "
      "quota_paused,\n"
      "       last_error_code, no_write_access\n"
      "FROM failing\n"
      "ORDER BY quota_paused DESC, no_write_access DESC, attempt_count DESC, created_at\n"
      "LIMIT MAX(?, (SELECT COUNT(*) FROM failing WHERE quota_paused = 1 OR no_write_access))",
      {limitBinding(limit)}, [&](const SQLiteStatement& s) {
        std::optional<PendingOperationKind> kind = pendingOperationKindFromText(s.text(3));
        if (!kind) return;
        StorageProblem::Cause cause = StorageProblem::Cause::temporary;
        // Causes are tested in the sort's order. Example: a quota-paused row whose error code is
        // server_403 still reads as storageFull; a row with neither flag and the code "offline"
        // reads as offline.
        if (s.int64(7) != 0) {
          cause = StorageProblem::Cause::storageFull;
        } else if (s.int64(9) != 0) {
          cause = StorageProblem::Cause::noWriteAccess;
        } else if (s.optionalText(8) == "offline") {
          cause = StorageProblem::Cause::offline;
        }
        // A NULL name means the node row is gone, and it shows as "Removed item".
        problems.push_back(
            StorageProblem{s.text(0), s.text(1), s.isNull(2) ? "Removed item" : s.text(2), *kind,
                           s.int64(4), s.text(5), Date::fromSecondsSince1970(s.real(6)), cause});
      });
  return problems;
}

// One query per hop up the parent links, then reversed. Example: file f in folder b under top
// folder a collects f, b, a and returns a, b, f.
std::optional<std::vector<std::string>> AppReplicaStore::pathComponents(std::string_view nodeId) {
  std::vector<std::string> names;
  std::string current(nodeId);
  for (int hop = 0; hop < 100; ++hop) {
    std::vector<StorageNode> found = connection_.nodes(
        "SELECT id, drive_id, parent_id, kind, name, metadata_version, content_version_id, "
        "size_bytes, created_at, updated_at, deleted FROM node WHERE id = ?",
        {ReplicaBinding::text(current)});
    if (found.empty()) return std::nullopt;
    names.push_back(found.front().name);
    if (!found.front().parentId) {
      std::reverse(names.begin(), names.end());
      return names;
    }
    current = *found.front().parentId;
  }
  return std::nullopt;
}

std::vector<ProxyFolderStatus> AppReplicaStore::proxyFolderStatuses(
    const std::vector<std::string>& driveIds) {
  // With no Drives there is nothing to bind into the IN lists, so no query runs.
  if (driveIds.empty()) return {};
  ReplicaConnection::Bindings bindings;
  for (const std::string& id : driveIds) bindings.push_back(ReplicaBinding::text(id));
  const std::string list = placeholders(driveIds.size());

  std::map<std::string, ProxyFolderStatus> groups;
  // Groups are keyed by Drive and parent joined with a slash. Files at the top have an empty
  // parent from the COALESCE, which leaves folderId unset, so both queries' rows for one folder
  // land in the same group.
  auto group = [&](const std::string& driveId, const std::string& parent) -> ProxyFolderStatus& {
    auto [it, inserted] = groups.try_emplace(driveId + "/" + parent);
    if (inserted) {
      it->second.driveId = driveId;
      if (!parent.empty()) it->second.folderId = parent;
    }
    return it->second;
  };
  // Counts live files whose current content version has a proxy not yet ready, per folder and
  // status; any status other than failed counts as waiting.
  connection_.forEachRow(
      "SELECT n.drive_id, COALESCE(n.parent_id, ''), p.status, COUNT(*)\n"
      "FROM proxy p JOIN node n\n"
      "  ON n.content_version_id = p.version_id AND n.drive_id = p.drive_id\n"
      "WHERE p.drive_id IN (" +
          list +
          ") AND p.status != 'ready'\n"
          "  AND n.deleted = 0 AND n.kind = 'file'\n"
          "GROUP BY 1, 2, 3",
      bindings, [&](const SQLiteStatement& s) {
        ProxyFolderStatus& status = group(s.text(0), s.text(1));
        (s.text(2) == "failed" ? status.failed : status.waiting) += s.int64(3);
      });
  connection_.forEachRow(
      "SELECT drive_id, parent_id, name, sources FROM proxy_collision\n"
      "WHERE drive_id IN (" +
          list + ") ORDER BY name",
      bindings, [&](const SQLiteStatement& s) {
        // The sources column holds one source per line.
        group(s.text(0), s.text(1)).collisions.push_back({s.text(2), splitLines(s.text(3))});
      });

  std::vector<ProxyFolderStatus> statuses;
  for (auto& [key, status] : groups) {
    // Top-level groups have no folderId and keep an empty path. A folder whose parent chain cannot
    // be walked is dropped as well.
    if (status.folderId) {
      std::optional<std::vector<std::string>> path = pathComponents(*status.folderId);
      if (!path) continue;
      // A folder in the Trash, or removed, shows nothing.
      if (!nodes_.node(*status.folderId)) continue;
      status.path = std::move(*path);
    }
    statuses.push_back(std::move(status));
  }

  // Byte order of NFC UTF-8 is the order of its Unicode scalar values.
  auto joined = [](const ProxyFolderStatus& s) {
    std::string text;
    for (std::size_t i = 0; i < s.path.size(); ++i) text += (i ? "/" : "") + s.path[i];
    return text::nfc(text);
  };
  std::vector<std::pair<std::pair<std::string, std::string>, ProxyFolderStatus>> keyed;
  keyed.reserve(statuses.size());
  for (ProxyFolderStatus& s : statuses) {
    keyed.emplace_back(std::make_pair(text::nfc(s.driveId), joined(s)), std::move(s));
  }
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  statuses.clear();
  for (auto& entry : keyed) statuses.push_back(std::move(entry.second));
  return statuses;
}

// The maximum is read first and bounds the second query, so a proxy made ready between the two
// statements is left for the next call, made with this maxSequence as after. With no proxies the
// maximum is 0.
AppReplicaStore::NewlyReadyProxies AppReplicaStore::foldersWithNewlyReadyProxies(
    std::int64_t after) {
  NewlyReadyProxies result;
  result.maxSequence = connection_.queryInt("SELECT COALESCE(MAX(ready_sequence), 0) FROM proxy");
  connection_.forEachRow(
      "SELECT DISTINCT n.drive_id, n.parent_id\n"
      "FROM proxy p JOIN node n\n"
      "  ON n.content_version_id = p.version_id AND n.drive_id = p.drive_id\n"
      "WHERE p.ready_sequence > ? AND p.ready_sequence <= ? AND n.deleted = 0",
      {ReplicaBinding::int64(after), ReplicaBinding::int64(result.maxSequence)},
      [&](const SQLiteStatement& s) { result.folders.emplace_back(s.text(0), s.optionalText(1)); });
  return result;
}

// Takes only rows flagged deleted, the same test restore applies.
std::vector<StorageNode> AppReplicaStore::trashedNodes(std::string_view driveId) {
  return connection_.nodes(
      "SELECT id, drive_id, parent_id, kind, name, metadata_version, content_version_id, "
      "size_bytes, created_at, updated_at, deleted FROM node WHERE drive_id = ? AND deleted = 1 "
      "ORDER BY updated_at DESC",
      {ReplicaBinding::text(std::string(driveId))});
}

}  // namespace varnel
