// Permission and usage refresh. Neither holds the engine's lock across its
// request: overlapping refreshes each store what the service said, and the
// last to finish wins.
#include <cerrno>

#include "Shared/Base/Error.h"
#include "Varnel_Extension/SyncEngine/DesktopSyncMessages.h"
#include "Varnel_Extension/SyncEngine/SyncEngine.h"

namespace varnel {
namespace {

// Unforced refreshes within this many seconds of the last successful one return without asking the
// service.
constexpr double kRefreshSpacingSeconds = 60;

}  // namespace

// Finds this engine's drive in the organization's drive list; if it is missing, the drive is
// marked revoked, the engine stops and EACCES is thrown.
void SyncEngine::refreshPermission(bool force, std::stop_token stop) {
  if (!force) {
    MutexLock lock(mu_);
    if (options_.clock().secondsSince(lastPermissionRefresh_) < kRefreshSpacingSeconds) return;
  }
  auto reply =
      desktop_sync::DrivesResponse::decode(get(desktop_sync::drivesPath(organizationId_), stop));
  const Drive* listed = nullptr;
  for (const Drive& drive : reply.drives) {
    if (drive.id == driveId_) {
      listed = &drive;
      break;
    }
  }
  if (!listed) {
    store_.queue().markDriveRevoked(driveId_, organizationId_);
    store_.connection().recordDiagnostic("access", "Drive access was revoked");
    {
      MutexLock lock(mu_);
      // Cleared and announced before the throw, so threads waiting on changed_ see the engine
      // stopped.
      running_ = false;
      changed_.notifyAll();
    }
    throw PosixError(EACCES, "Drive access was revoked");
  }
  // Read before the new permission is stored, so the downgrade is reported only on a
  // writable-to-view change.
  const bool wasWritable = store_.health().allowsWrites(driveId_, std::nullopt);
  store_.health().setPermission(driveId_, listed->permission);
  if (listed->permission == DrivePermission::view && wasWritable) {
    store_.connection().recordDiagnostic("access", "Drive permission changed to view-only");
    logger_.notice("drive_permission_downgraded",
                   {LogField::priv("drive", driveId_), LogField::pub("permission", "view")});
  }
  // Stamped only after success: a failed fetch leaves the old time, so the next unforced call
  // tries again.
  MutexLock lock(mu_);
  lastPermissionRefresh_ = options_.clock();
}

// Same spacing rule, for the organization's used and limit bytes.
void SyncEngine::refreshUsage(bool force, std::stop_token stop) {
  if (!force) {
    MutexLock lock(mu_);
    if (options_.clock().secondsSince(lastUsageRefresh_) < kRefreshSpacingSeconds) return;
  }
  auto reply =
      desktop_sync::UsageResponse::decode(get(desktop_sync::usagePath(organizationId_), stop));
  store_.health().setStorageUsage(organizationId_, reply.usage.usedBytes, reply.usage.limitBytes);
  MutexLock lock(mu_);
  lastUsageRefresh_ = options_.clock();
}

}  // namespace varnel
