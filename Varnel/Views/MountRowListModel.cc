/*
 * Turns the AppModel's drives and unauthorized mounts into MountRowState records held by a
 * RecordListModel. The roles expose id, name, detail, health, whether mounted and whether busy.
 * Every listed AppModel signal calls refresh(), which builds the whole state list again through
 * stateOf() and hands it to setRows.
 */
#include "Varnel/Views/MountRowListModel.h"

#include "Varnel/Model/AppModel.h"
#include "Varnel/Model/RecordRoleValues.h"
#include "Varnel/Views/DriveRows.h"

namespace varnel {
namespace {

// A row holds either a Drive or an Unauthorized folder, so the second access is reached only for a
// folder.
std::string rowName(const MountRowState& state) {
  if (const Drive* drive = state.row.drive()) return drive->name;
  return state.row.unauthorized()->mountName;
}

}  // namespace

MountRowListModel::MountRowListModel(AppModel& model, QObject* parent)
    : RecordListModel(
          {
              {IdRole, "id", [](const MountRowState& r) -> QVariant { return roleText(r.id); }},
              {NameRole, "name",
               [](const MountRowState& r) -> QVariant { return roleText(rowName(r)); }},
              {DetailRole, "detail",
               [](const MountRowState& r) -> QVariant { return roleText(r.detail); }},
              {HealthRole, "health",
               [](const MountRowState& r) -> QVariant { return roleText(r.health); }},
              {MountedRole, "mounted",
               [](const MountRowState& r) -> QVariant { return r.mountedFolder.has_value(); }},
              {BusyRole, "busy", [](const MountRowState& r) -> QVariant { return r.busy; }},
          },
          NameRole, parent),
      model_(model) {
  // What MountRow::rows() and the Drive rows read.
  for (auto signal :
       {&AppModel::drivesChanged, &AppModel::unauthorizedMountsChanged,
        &AppModel::connectedMountsChanged, &AppModel::connectedProxyMountsChanged,
        &AppModel::busyDriveIdsChanged, &AppModel::extensionRegisteredChanged,
        &AppModel::driveAlertsChanged, &AppModel::problemsChanged, &AppModel::transfersChanged,
        &AppModel::isOfflineChanged, &AppModel::proxyFoldersEnabledChanged,
        &AppModel::remountingDriveIdsChanged, &AppModel::remountFailedDriveIdsChanged}) {
    connect(&model_, signal, this, &MountRowListModel::refresh);
  }
  // Fills the list once before any signal arrives.
  refresh();
}

void MountRowListModel::refresh() {
  std::vector<MountRowState> next;
  // The rows are built from scratch on every call; no earlier state is reused.
  for (MountRow& row : MountRow::rows(model_.drives(), model_.unauthorizedMounts())) {
    next.push_back(stateOf(std::move(row)));
  }
  setRows(std::move(next));
}

MountRowState MountRowListModel::stateOf(MountRow row) const {
  MountRowState state;
  state.id = row.id();
  if (const Drive* drive = row.drive()) {
    // Health, its text and its colour are set only while the drive is mounted; otherwise they keep
    // their empty defaults.
    if (const auto mounted = model_.connectedMounts().find(drive->id);
        mounted != model_.connectedMounts().end()) {
      state.mountedFolder = mounted->second;
      state.health = DriveRows::healthTitle(model_, *drive);
      state.healthColor = DriveRows::healthColor(model_, *drive);
    }
    state.busy = model_.busyDriveIds().contains(drive->id);
    // The switch is off while the drive is busy or while the extension is not registered.
    state.switchEnabled = model_.extensionRegistered() && !state.busy;
    state.detail = DriveRows::driveDetail(model_, *drive);
    if (const auto proxies = model_.connectedProxyMounts().find(drive->id);
        proxies != model_.connectedProxyMounts().end()) {
      state.proxiesFolder = proxies->second;
    }
    const bool canShow = model_.canShowProxies(*drive);
    // A proxies folder already mounted keeps the proxies part shown even when canShowProxies() is
    // false.
    state.showsProxies = canShow || state.proxiesFolder.has_value();
    state.proxiesSwitchEnabled =
        model_.extensionRegistered() && !state.busy && (state.proxiesFolder.has_value() || canShow);
    // The alert and its dismissible flag are set only when the model holds an alert for this
    // drive.
    if (const auto alert = model_.driveAlerts().find(drive->id);
        alert != model_.driveAlerts().end()) {
      state.alert = alert->second;
      state.alertDismissible = model_.driveAlertDismissible(drive->id);
    }
  }
  // The row moves in last: the drive pointer used above points into it.
  state.row = std::move(row);
  return state;
}

}  // namespace varnel
