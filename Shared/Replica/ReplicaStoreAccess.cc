// What a Drive may do: its stored permission, its revoked flag, whether the
// service is known to be unreachable, and its organization's storage usage.
// An access check that cannot read its value refuses rather than allows.
#include <algorithm>
#include <cerrno>

#include "Shared/Base/Error.h"
#include "Shared/Records/StorageClientError.h"
#include "Shared/Replica/ReplicaMetadataKeys.h"
#include "Shared/Replica/ReplicaStore.h"
#include "Shared/Replica/ReplicaValues.h"

namespace varnel {

// Only the stored text "1" means revoked, and an absent or other value does not. A read that fails
// counts as revoked: an Error is logged with its description, and any other exception refuses
// silently.
bool ReplicaStore::isRevoked(std::string_view driveId) noexcept {
  try {
    return metadataValue(metadata_keys::revoked(driveId)) == "1";
  } catch (const Error& e) {
    logger_.error("access_read_failed",
                  {LogField::pub("key", "revoked"), LogField::pub("error", e.description())});
    return true;
  } catch (...) {
    return true;
  }
}

bool ReplicaStore::allowsWrites(std::string_view driveId,
                                std::optional<DrivePermission> defaultPermission) noexcept {
  // Revocation overrides any permission, so a revoked Drive refuses writes whatever is stored.
  if (isRevoked(driveId)) return false;
  try {
    // A stored permission decides only when it parses. An absent or unparseable value falls
    // through to defaultPermission.
    if (auto stored = metadataValue(metadata_keys::permission(driveId))) {
      if (auto permission = drivePermissionFromText(*stored)) {
        return varnel::allowsWrites(*permission);
      }
    }
  } catch (const Error& e) {
    logger_.error("access_read_failed",
                  {LogField::pub("key", "permission"), LogField::pub("error", e.description())});
    // A failed permission read refuses writes instead of falling back to the default.
    return false;
  } catch (...) {
    return false;
  }
  // With nothing usable stored and no default, writes are refused. For example, allowsWrites(id,
  // std::nullopt) on a Drive with no permission key returns false.
  return defaultPermission && varnel::allowsWrites(*defaultPermission);
}

// Checks run in order: known offline first, which throws the client's offline error, then revoked,
// then permission. Unlike allowsWrites, only the exact text "view" refuses here, so an absent or
// unparseable permission lets the change through.
void ReplicaStore::requireWritable(std::string_view driveId) {
  // Each read throws its SQLite error when it fails, so an unreadable flag
  // refuses the change.
  if (metadataValue(metadata_keys::kConnectivityKnownOffline) == "1") {
    throw StorageClientError::offline();
  }
  if (metadataValue(metadata_keys::revoked(driveId)) == "1") throw PosixError(EROFS);
  if (metadataValue(metadata_keys::permission(driveId)) == "view") throw PosixError(EROFS);
}

// Unlike the access checks, a failed read here reports online (false), so the service is still
// tried.
bool ReplicaStore::isKnownOffline() noexcept {
  try {
    return metadataValueOrAbsent(metadata_keys::kConnectivityKnownOffline) == "1";
  } catch (...) {
    return false;
  }
}

// Written unconditionally, even when the flag is already "1".
void ReplicaStore::markKnownOffline() {
  setMetadataValue(metadata_keys::kConnectivityKnownOffline, "1");
}

void ReplicaStore::clearKnownOffline() {
  // The hold spans both the read and the write, so the check and the update see the same value.
  Hold hold(*this);
  // Every successful poll and push clears the flag; rewriting an unchanged
  // value would still cost a durable commit each time.
  if (metadataValue(metadata_keys::kConnectivityKnownOffline) == "0") return;
  setMetadataValue(metadata_keys::kConnectivityKnownOffline, "0");
}

// Both the used and the limit values must be present and parse as 64-bit integers. A missing key,
// a bad number or any read failure gives std::nullopt.
std::optional<ReplicaStore::StorageUsage> ReplicaStore::storageUsage(
    std::string_view organizationId) noexcept {
  try {
    auto used = metadataValueOrAbsent(metadata_keys::storageUsedBytes(organizationId));
    auto limit = metadataValueOrAbsent(metadata_keys::storageLimitBytes(organizationId));
    if (!used || !limit) return std::nullopt;
    auto usedBytes = replica_values::parseInt64(*used);
    auto limitBytes = replica_values::parseInt64(*limit);
    if (!usedBytes || !limitBytes) return std::nullopt;
    return StorageUsage{*usedBytes, *limitBytes};
  } catch (...) {
    return std::nullopt;
  }
}

void ReplicaStore::setStorageUsage(std::string_view organizationId, std::int64_t usedBytes,
                                   std::int64_t limitBytes) {
  // Both values are written in one transaction, so a reader never sees a used value paired with
  // another update's limit. Negative inputs are stored as "0"; for example, -5 becomes "0".
  transaction([&] {
    setMetadataValue(metadata_keys::storageUsedBytes(organizationId),
                     std::to_string(std::max<std::int64_t>(usedBytes, 0)));
    setMetadataValue(metadata_keys::storageLimitBytes(organizationId),
                     std::to_string(std::max<std::int64_t>(limitBytes, 0)));
  });
}

void ReplicaStore::setPermission(std::string_view driveId, DrivePermission permission) {
  // This is read before the transaction with no default, so a Drive with no stored permission
  // counts as not writable. Granting it write access then makes its queue due.
  const bool wasWritable = allowsWrites(driveId, std::nullopt);
  transaction([&] { writePermission(driveId, permission, wasWritable); });
}

void ReplicaStore::writePermission(std::string_view driveId, DrivePermission permission,
                                   bool wasWritable) {
  setMetadataValue(metadata_keys::permission(driveId), toText(permission));
  // Any permission written here also clears the revoked flag.
  setMetadataValue(metadata_keys::revoked(driveId), "0");
  // Write access is only gained when the Drive goes from not writable to writable, for example
  // from view to edit. In that case every pending operation of the Drive becomes due now, so
  // changes held back are retried at once.
  if (varnel::allowsWrites(permission) && !wasWritable) {
    execute("UPDATE pending_operation SET next_attempt_at = ? WHERE drive_id = ?",
            {Binding::real(Date::now().secondsSince1970()), Binding::text(std::string(driveId))});
  }
}

}  // namespace varnel
