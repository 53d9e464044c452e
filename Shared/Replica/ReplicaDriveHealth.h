#pragma once

// What a Drive may do: its stored permission, its revoked flag, whether the
// service is known to be unreachable, and its organization's storage usage,
// as the replica records them. An access check that cannot read its value
// refuses rather than allows. And the health of its change pulls: when
// the last one succeeded and, while they fail, since when and why.
#include <cstdint>
#include <optional>
#include <string_view>

#include "Shared/Base/Date.h"
#include "Shared/Base/Logger.h"
#include "Shared/Records/DrivePermission.h"
#include "Shared/Records/SyncPullStall.h"
#include "Shared/Replica/ReplicaConnection.h"

namespace varnel {

class ReplicaDriveHealth {
 public:
  struct StorageUsage {
    std::int64_t usedBytes = 0;
    std::int64_t limitBytes = 0;
    bool operator==(const StorageUsage&) const = default;
  };

  // `connection` outlives this.
  explicit ReplicaDriveHealth(ReplicaConnection& connection) : connection_(connection) {}
  ReplicaDriveHealth(const ReplicaDriveHealth&) = delete;
  ReplicaDriveHealth& operator=(const ReplicaDriveHealth&) = delete;

  // What a volume asks before an operation: whether the Drive is revoked
  // (isRevoked) and whether it allows writes (allowsWrites), from one read.
  struct Access {
    bool revoked = true;
    bool writesAllowed = false;
  };

  // True when "revoked:" holds "1", and when the flag cannot be read.
  bool isRevoked(std::string_view driveId) noexcept;
  // isRevoked and allowsWrites together; their keys read in one statement.
  Access access(std::string_view driveId,
                std::optional<DrivePermission> defaultPermission) noexcept;
  // A stored permission overrides `defaultPermission`. False when revoked or
  // when a value cannot be read.
  bool allowsWrites(std::string_view driveId,
                    std::optional<DrivePermission> defaultPermission) noexcept;
  // StorageClientError::offline() while known offline; PosixError(EROFS) when
  // revoked or "view"; the SQLiteError of a value that cannot be read.
  void requireWritable(std::string_view driveId);
  // The same, with writes allowed as allowsWrites decides: a Drive whose
  // permission the replica does not hold (or cannot parse) takes
  // `defaultPermission`, and without one takes no writes.
  void requireWritable(std::string_view driveId, std::optional<DrivePermission> defaultPermission);
  // True only for a stored "1"; false when unreadable.
  bool isKnownOffline() noexcept;
  // Record that the service is known to be unreachable, or no longer.
  void markKnownOffline();
  void clearKnownOffline();
  std::optional<StorageUsage> storageUsage(std::string_view organizationId) noexcept;
  void setStorageUsage(std::string_view organizationId, std::int64_t usedBytes,
                       std::int64_t limitBytes);
  void setPermission(std::string_view driveId, DrivePermission permission);
  // Inside the caller's transaction.
  void writePermission(std::string_view driveId, DrivePermission permission, bool wasWritable);

  // ---- Change pulls (ReplicaDriveHealthPulls.cc) ----

  void recordPullSuccess(std::string_view driveId, Date at);
  // Returns the new failure count of the run.
  std::int64_t recordPullFailure(std::string_view driveId, Date at, SyncPullFailureReason reason,
                                 std::string_view detail);
  // Four statements inside the caller's transaction.
  void clearPullFailure(std::string_view driveId);
  std::optional<Date> lastSuccessfulPull(std::string_view driveId) noexcept;
  std::optional<SyncPullStall> pullHealth(std::string_view driveId) noexcept;

 private:
  // The stored values the access checks decide on, read by one statement
  // (one read transaction instead of one per key). Throws SQLiteError.
  struct StoredAccess {
    std::optional<std::string> knownOffline;
    std::optional<std::string> revoked;
    std::optional<std::string> permission;
  };
  StoredAccess storedAccess(std::string_view driveId, bool withKnownOffline);
  // Whether a Drive not revoked takes writes: its stored permission when it
  // can be read, else `defaultPermission`, else none.
  static bool permitsWrites(const StoredAccess& stored,
                            std::optional<DrivePermission> defaultPermission);

  ReplicaConnection& connection_;
  Logger logger_{"replica"};
};

}  // namespace varnel
