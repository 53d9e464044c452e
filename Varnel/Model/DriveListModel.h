#pragma once

// The account's Drives as the service lists them, in its order.
// A row's roles carry its record's fields by name; the display role is its
// name. AppModel keeps it; the rows change only through AppModel.
#include <QObject>

#include "Shared/Records/Drive.h"
#include "Varnel/Model/RecordListModel.h"

namespace varnel {

class DriveListModel final : public RecordListModel<Drive> {
  Q_OBJECT

 public:
  enum Role {
    IdRole = Qt::UserRole + 1,
    OrganizationIdRole,
    NameRole,
    MountNameRole,
    PermissionRole
  };
  Q_ENUM(Role)

  explicit DriveListModel(QObject* parent = nullptr);
};

}  // namespace varnel
