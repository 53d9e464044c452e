/*
 * Reads and writes the replica's metadata keys for one Drive's access (revoked flag, stored
 * permission), the shared known-offline flag and an organization's storage usage. The noexcept
 * checks turn a failed read into the refusing answer: revoked, no writes, no usage; isKnownOffline
 * instead answers false. requireWritable reads the same keys with storedAccess and throws instead.
 * setPermission checks writability before its write, so a Drive that gains writes gets its queued
 * operations made due at once.
 */
#include "Shared/Replica/ReplicaDriveHealth.h"

#include <algorithm>
#include <cerrno>

#include "Shared/Base/Error.h"
#include "Shared/Records/StorageClientError.h"
#include "Shared/Replica/ReplicaMetadataKeys.h"
#include "Shared/Replica/ReplicaValues.h"

namespace varnel {

bool ReplicaDriveHealth::isRevoked(std::string_view driveId) noexcept {
  try {
    return connection_.metadataValue(metadata_keys::revoked(driveId)) == "1";
  } catch (const Error& e) {
    logger_.error("access_read_failed",
                  {LogField::pub("key", "revoked"), LogField::pub("error", e.description())});
    // A failed read counts as revoked, so nothing proceeds on a Drive whose state is unknown.
    return true;
  } catch (...) {
    return true;
  }
}

ReplicaDriveHealth::StoredAccess ReplicaDriveHealth::storedAccess(std::string_view driveId,
                                                                  bool withKnownOffline) {
  // One seek per key; a list of keys (IN) would build a temporary table
  // for each read.
  constexpr const char* kDriveKeys =
      "SELECT 0, value FROM metadata WHERE key = ?\n"
      "UNION ALL SELECT 1, value FROM metadata WHERE key = ?";
  constexpr const char* kDriveAndConnectivityKeys =
      "SELECT 0, value FROM metadata WHERE key = ?\n"
      "UNION ALL SELECT 1, value FROM metadata WHERE key = ?\n"
      "UNION ALL SELECT 2, value FROM metadata WHERE key = ?";
  // Binding order matches the tags 0, 1, 2 in the statements: revoked, permission, then
  // known-offline.
  ReplicaConnection::Bindings keys{ReplicaBinding::text(metadata_keys::revoked(driveId)),
                                   ReplicaBinding::text(metadata_keys::permission(driveId))};
  if (withKnownOffline) {
    keys.push_back(ReplicaBinding::text(metadata_keys::kConnectivityKnownOffline));
  }
  StoredAccess stored;
  // Indexed by each row's tag, so each row lands in its own field; a key with no row leaves its
  // field empty.
  std::optional<std::string>* const values[] = {&stored.revoked, &stored.permission,
                                                &stored.knownOffline};
  connection_.forEachRow(withKnownOffline ? kDriveAndConnectivityKeys : kDriveKeys, keys,
                         [&](const SQLiteStatement& s) {
                           const std::int64_t which = s.int64(0);
                           // A tag outside 0..2 is ignored rather than indexing past the array.
                           if (which >= 0 && which < 3) *values[which] = s.text(1);
                         });
  return stored;
}

ReplicaDriveHealth::Access ReplicaDriveHealth::access(
    std::string_view driveId, std::optional<DrivePermission> defaultPermission) noexcept {
  StoredAccess stored;
  try {
    stored = storedAccess(driveId, false);
  } catch (const Error& e) {
    // Both flags come from the one read: unreadable, the Drive counts as
    // revoked, as an unreadable revoked flag alone does.
    logger_.error("access_read_failed",
                  {LogField::pub("key", "revoked"), LogField::pub("error", e.description())});
    // A default Access is revoked with no writes, matching isRevoked's answer on a failed read.
    return Access{};
  } catch (...) {
    return Access{};
  }
  // An empty optional never equals "1", so a Drive with no revoked row is not revoked.
  if (stored.revoked == "1") return Access{};
  return Access{false, permitsWrites(stored, defaultPermission)};
}

bool ReplicaDriveHealth::permitsWrites(const StoredAccess& stored,
                                       std::optional<DrivePermission> defaultPermission) {
  std::optional<DrivePermission> permission = defaultPermission;
  // A stored permission that fails to parse keeps `defaultPermission`; with neither present the
  // result is false.
  if (stored.permission) {
    if (auto parsed = drivePermissionFromText(*stored.permission)) permission = parsed;
  }
  return permission && varnel::allowsWrites(*permission);
}

bool ReplicaDriveHealth::allowsWrites(std::string_view driveId,
                                      std::optional<DrivePermission> defaultPermission) noexcept {
  return access(driveId, defaultPermission).writesAllowed;
}

void ReplicaDriveHealth::requireWritable(std::string_view driveId) {
  // The read throws its SQLite error when it fails, so an unreadable flag
  // refuses the change.
  const StoredAccess stored = storedAccess(driveId, true);
  // Offline is checked first, so a Drive that is both offline and revoked reports offline.
  if (stored.knownOffline == "1") throw StorageClientError::offline();
  if (stored.revoked == "1") throw PosixError(EROFS);
  // Only the exact text "view" refuses here; an absent or other permission passes, unlike the
  // overload that takes a default.
  if (stored.permission == "view") throw PosixError(EROFS);
}

void ReplicaDriveHealth::requireWritable(std::string_view driveId,
                                         std::optional<DrivePermission> defaultPermission) {
  const StoredAccess stored = storedAccess(driveId, true);
  if (stored.knownOffline == "1") throw StorageClientError::offline();
  if (stored.revoked == "1" || !permitsWrites(stored, defaultPermission)) throw PosixError(EROFS);
}

bool ReplicaDriveHealth::isKnownOffline() noexcept {
  try {
    return connection_.metadataValueOrAbsent(metadata_keys::kConnectivityKnownOffline) == "1";
  } catch (...) {
    return false;
  }
}

void ReplicaDriveHealth::markKnownOffline() {
  connection_.setMetadataValue(metadata_keys::kConnectivityKnownOffline, "1");
}

void ReplicaDriveHealth::clearKnownOffline() {
  ReplicaConnection::Hold hold(connection_);
  // Every successful poll and push clears the flag; rewriting an unchanged
  // value would still cost a durable commit each time.
  if (connection_.metadataValue(metadata_keys::kConnectivityKnownOffline) == "0") return;
  connection_.setMetadataValue(metadata_keys::kConnectivityKnownOffline, "0");
}

std::optional<ReplicaDriveHealth::StorageUsage> ReplicaDriveHealth::storageUsage(
    std::string_view organizationId) noexcept {
  try {
    auto used = connection_.metadataValueOrAbsent(metadata_keys::storageUsedBytes(organizationId));
    auto limit =
        connection_.metadataValueOrAbsent(metadata_keys::storageLimitBytes(organizationId));
    // Usage is reported only when both keys exist and both parse as integers.
    if (!used || !limit) return std::nullopt;
    auto usedBytes = replica_values::parseInt64(*used);
    auto limitBytes = replica_values::parseInt64(*limit);
    if (!usedBytes || !limitBytes) return std::nullopt;
    return StorageUsage{*usedBytes, *limitBytes};
  } catch (...) {
    return std::nullopt;
  }
}

void ReplicaDriveHealth::setStorageUsage(std::string_view organizationId, std::int64_t usedBytes,
                                         std::int64_t limitBytes) {
  connection_.transaction([&] {
    // Negative values are stored as 0, so a used count of -5 is written as "0". Both keys go in
    // one transaction.
    connection_.setMetadataValue(metadata_keys::storageUsedBytes(organizationId),
                                 std::to_string(std::max<std::int64_t>(usedBytes, 0)));
    connection_.setMetadataValue(metadata_keys::storageLimitBytes(organizationId),
                                 std::to_string(std::max<std::int64_t>(limitBytes, 0)));
  });
}

void ReplicaDriveHealth::setPermission(std::string_view driveId, DrivePermission permission) {
  // Read before the write with no default: a Drive with no stored permission, or one that is
  // revoked, counts as not writable.
  const bool wasWritable = allowsWrites(driveId, std::nullopt);
  connection_.transaction([&] { writePermission(driveId, permission, wasWritable); });
}

void ReplicaDriveHealth::writePermission(std::string_view driveId, DrivePermission permission,
                                         bool wasWritable) {
  connection_.setMetadataValue(metadata_keys::permission(driveId), toText(permission));
  // Storing any permission also clears the revoked flag.
  connection_.setMetadataValue(metadata_keys::revoked(driveId), "0");
  // Only a change from not writable to writable makes every queued operation of the Drive due now,
  // so its changes are retried without waiting out their delay.
  if (varnel::allowsWrites(permission) && !wasWritable) {
    connection_.execute("UPDATE pending_operation SET next_attempt_at = ? WHERE drive_id = ?",
                        {ReplicaBinding::real(Date::now().secondsSince1970()),
                         ReplicaBinding::text(std::string(driveId))});
  }
}

}  // namespace varnel
