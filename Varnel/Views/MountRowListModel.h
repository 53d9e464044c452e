#pragma once

// The Drives tab's list as one item model: each Drive of the account, then
// each folder still mounted although its Drive is no longer authorized
// (MountRow::rows), with what the Drive's rows show. It reads the list
// again after every change of what those rows are made of and applies it
// row by row, so mounting one Drive, or one Drive's problem, announces
// that Drive's row alone.
//
// Thread safety: a QObject of the GUI thread, like the model it reads.
#include <QColor>
#include <QObject>
#include <optional>
#include <string>

#include "Varnel/Model/RecordListModel.h"
#include "Varnel/Model/StorageAlert.h"
#include "Varnel/Views/MountRow.h"

namespace varnel {

class AppModel;

struct MountRowState {
  std::string id;  // MountRow::id()
  MountRow row;
  // The rest describes a Drive's rows; a folder's row shows only its name.
  std::optional<std::string> mountedFolder;  // the Drive volume's, when mounted
  bool busy = false;
  bool switchEnabled = false;
  std::string detail;  // DriveRows::driveDetail
  // While mounted: DriveRows::healthTitle and its color.
  std::string health;
  QColor healthColor;
  bool showsProxies = false;
  std::optional<std::string> proxiesFolder;  // the proxies volume's, when mounted
  bool proxiesSwitchEnabled = false;
  std::optional<StorageAlert> alert;  // the Drive's last failed mount or unmount, or a notice
  bool alertDismissible = false;      // AppModel::driveAlertDismissible
  bool operator==(const MountRowState&) const = default;
};

class MountRowListModel final : public RecordListModel<MountRowState> {
  Q_OBJECT

 public:
  enum Role { IdRole = Qt::UserRole + 1, NameRole, DetailRole, HealthRole, MountedRole, BusyRole };
  Q_ENUM(Role)

  explicit MountRowListModel(AppModel& model, QObject* parent = nullptr);

  // Reads the list again; the model's signals call it.
  void refresh();

 private:
  MountRowState stateOf(MountRow row) const;

  AppModel& model_;
};

}  // namespace varnel
