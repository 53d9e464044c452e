// Taking a Drive out of use when the service withdrew the account's access:
// the extension marks it revoked in the replica and its volume refuses
// every operation from then on, so the host drops it from the list,
// unmounts it and deletes its cached blocks, once per Drive, and says why
// the folder went away.
#include "Shared/Base/Error.h"
#include "Shared/Support/Configuration.h"
#include "Varnel/Model/AppModel.h"
#include "Varnel/Model/MountNames.h"

namespace varnel {

ModelTask<> AppModel::disconnectRevokedDrives(std::string driveId) {
  auto mounted = connectedMounts_.find(driveId);
  if (mounted == connectedMounts_.end()) co_return;
  if (revocationUnmountAttemptedDriveIds_.contains(driveId)) co_return;
  const std::string folderName = mounted->second;
  // Marked before the first wait: a refresh pass started meanwhile by a
  // user action must not make a second attempt.
  mutateRevocationUnmountAttemptedDriveIds(
      [&](std::set<std::string>& ids) { ids.insert(driveId); });
  mutateDrives([&](std::vector<Drive>& drives) {
    std::erase_if(drives, [&](const Drive& d) { return d.id == driveId; });
  });

  if (auto proxies = connectedProxyMounts_.find(driveId); proxies != connectedProxyMounts_.end()) {
    std::exception_ptr failure;
    try {
      co_await unmount(proxies->second);
      mutateConnectedProxyMounts([&](MountMap& mounts) { mounts.erase(driveId); });
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      logger_.error("drive_revocation_proxies_unmount_failed",
                    {LogField::priv("drive", driveId), LogField::priv("error", describe(failure))});
    }
  }

  std::exception_ptr unmountFailure;
  try {
    co_await unmount(folderName);
  } catch (...) {
    unmountFailure = std::current_exception();
  }
  if (unmountFailure) {
    setRefreshAlert(StorageAlert{"Drive access was revoked, but the volume is still mounted",
                                 "Close files using the Drive, then disconnect it.",
                                 StorageAlert::fullText(unmountFailure), std::nullopt});
    logger_.error("drive_revocation_unmount_failed",
                  {LogField::priv("drive", driveId), LogField::priv("mount", folderName),
                   LogField::priv("error", describe(unmountFailure))});
    // The Drive is no longer listed: its volume becomes a row the user can
    // turn off. Its blocks stay while it is mounted.
    reconcileMounts(drives());
    co_return;
  }

  mutateConnectedMounts([&](MountMap& mounts) { mounts.erase(driveId); });
  setRefreshAlert(StorageAlert{"Drive access was revoked",
                               appDisplayName() + " disconnected it to protect its contents.",
                               std::nullopt, std::nullopt});
  logger_.error("drive_revocation_unmounted",
                {LogField::priv("drive", driveId), LogField::priv("mount", folderName)});
  const std::optional<std::filesystem::path> blocks = blocksDirectory();
  if (!blocks) co_return;
  // The identifier names a folder: only a well-formed one may.
  if (!isValidPrefixedIdentifier(driveId, "drv")) co_return;
  std::exception_ptr removalFailure;
  try {
    auto removal = offMain([folder = *blocks / driveId] { removeItemIfPresent(folder); });
    co_await removal;
  } catch (...) {
    removalFailure = std::current_exception();
  }
  if (removalFailure) {
    setRefreshAlert(StorageAlert{
        "Drive access was revoked and disconnected, but cached blocks remain",
        "Empty the cache to remove them.", StorageAlert::fullText(removalFailure), std::nullopt});
    logger_.error(
        "drive_revocation_cache_cleanup_failed",
        {LogField::priv("drive", driveId), LogField::priv("error", describe(removalFailure))});
    co_return;
  }
  co_await refreshCacheSize();
}

}  // namespace varnel
