// Mounting, the extension check, reconciliation, the remount after an
// update and the revocation disconnect. Mounting is not built into the
// host yet: each operation says so in a debug event and changes nothing,
// so the model around them already calls them where and when it must.
#include <cerrno>

#include "Shared/Base/Error.h"
#include "Shared/Support/Configuration.h"
#include "Varnel/Model/AppConfiguration.h"
#include "Varnel/Model/AppModel.h"

namespace varnel {
namespace {

PosixError mountingUnavailable() {
  return PosixError(ENOTSUP, "mounting is not available in this build");
}

}  // namespace

void AppModel::reconcileMounts(const std::vector<Drive>& drives) {
  logger_.debug("mount_operation_unavailable",
                {LogField::pub("op", "reconcileMounts"),
                 LogField::num("drives", static_cast<std::int64_t>(drives.size()))});
}

ModelTask<> AppModel::remountAfterUpdate(std::vector<Drive> drives) {
  // The list is kept for a build that can mount them.
  logger_.debug("mount_operation_unavailable",
                {LogField::pub("op", "remountAfterUpdate"),
                 LogField::num("drives", static_cast<std::int64_t>(drives.size()))});
  co_return;
}

ModelTask<> AppModel::connect(Drive) {
  logger_.debug("mount_operation_unavailable", {LogField::pub("op", "connect")});
  co_return;
}

ModelTask<> AppModel::connectProxies(Drive) {
  logger_.debug("mount_operation_unavailable", {LogField::pub("op", "connectProxies")});
  co_return;
}

std::filesystem::path AppModel::mountRoot() { throw mountingUnavailable(); }

std::string AppModel::mountRootDisplayPath() const { return "~/" + mountRootName(); }

ModelTask<> AppModel::runCommandDetached(std::string, std::vector<std::string>) {
  throw mountingUnavailable();
  co_return;
}

ModelTask<> AppModel::unmount(std::string) {
  throw mountingUnavailable();
  co_return;
}

ModelTask<> AppModel::disconnectRevokedDrives(std::string driveId) {
  if (!connectedMounts_.contains(driveId) ||
      revocationUnmountAttemptedDriveIds_.contains(driveId)) {
    co_return;
  }
  logger_.debug("mount_operation_unavailable", {LogField::pub("op", "disconnectRevokedDrives")});
}

ModelTask<> AppModel::disconnect(std::string) {
  logger_.debug("mount_operation_unavailable", {LogField::pub("op", "disconnect")});
  co_return;
}

ModelTask<> AppModel::disconnectProxies(std::string) {
  logger_.debug("mount_operation_unavailable", {LogField::pub("op", "disconnectProxies")});
  co_return;
}

ModelTask<> AppModel::disconnectMount(std::string) {
  logger_.debug("mount_operation_unavailable", {LogField::pub("op", "disconnectMount")});
  co_return;
}

bool AppModel::canShowProxies(const Drive& drive) const {
  return proxyFoldersEnabled_ && connectedMounts_.contains(drive.id);
}

void AppModel::endDriveOperation(const std::string& driveId) {
  mutateBusyDriveIds([&](std::set<std::string>& ids) { ids.erase(driveId); });
  mutateActiveOperations([](std::int64_t& count) { --count; });
}

void AppModel::openMountRoot() {
  logger_.debug("mount_operation_unavailable", {LogField::pub("op", "openMountRoot")});
}

void AppModel::openDriveFolder(const std::string&) {
  logger_.debug("mount_operation_unavailable", {LogField::pub("op", "openDriveFolder")});
}

ModelTask<bool> AppModel::disconnectAllForUpdate() {
  logger_.debug("mount_operation_unavailable", {LogField::pub("op", "disconnectAllForUpdate")});
  co_return connectedMounts_.empty() && connectedProxyMounts_.empty() &&
      unauthorizedMounts_.empty();
}

bool AppModel::unmountAllNow() {
  logger_.debug("mount_operation_unavailable", {LogField::pub("op", "unmountAllNow")});
  return connectedMounts_.empty() && connectedProxyMounts_.empty() && unauthorizedMounts_.empty();
}

std::vector<std::string> AppModel::mountedDrivesForUpdate() const { return {}; }

}  // namespace varnel
