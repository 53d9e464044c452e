// Keeping the picture of mounted volumes in step with the system: volumes
// come and go without the host (ejected in the file manager, unmounted at
// logout, mounted by another copy), so about every 30 s and after every
// Drive-list load the three maps are rebuilt from the mount table and the
// descriptor files. Nothing here is shown to the user.
#include "Shared/Base/Error.h"
#include "Shared/Support/SyncPoint.h"
#include "Varnel/Model/AppModel.h"
#include "Varnel/Model/MountReconciliation.h"

namespace varnel {

void AppModel::reconcileMounts(const std::vector<Drive>& drives) {
  TEST_SYNC_POINT("AppModel::reconcileMounts");
  if (!mounter_) {
    // No home folder, so no mount root: nothing can be ours.
    setConnectedMounts({});
    setConnectedProxyMounts({});
    setUnauthorizedMounts({});
    return;
  }
  const MountReconciliation plan = varnel::reconcileMounts(
      currentReconciliationInputs(mounter_->places(), drives, mountFolderNames_, mountTable_()));
  unmountStaleMounts(plan.staleMountPoints);
  setConnectedMounts(plan.connectedMounts);
  setConnectedProxyMounts(plan.connectedProxyMounts);
  setUnauthorizedMounts(plan.unauthorizedMounts);
}

void AppModel::unmountStaleMounts(const std::vector<std::string>& mountPoints) {
  for (const std::string& point : mountPoints) {
    try {
      mounter_->unmountMountPoint(point);
      logger_.notice("stale_mount_unmounted", {LogField::priv("path", point)});
    } catch (...) {
      logger_.error("stale_mount_unmount_failed",
                    {LogField::priv("path", point),
                     LogField::priv("error", describe(std::current_exception()))});
    }
  }
}

}  // namespace varnel
