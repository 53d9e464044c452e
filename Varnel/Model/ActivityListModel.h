#pragma once

// The replica's activity feed, newest first as the replica gives it. An
// absent detail, size, count or node reads as an invalid QVariant.
// A row's roles carry its record's fields by name; the display role is its
// name. AppModel keeps it; the rows change only through AppModel.
#include <QObject>

#include "Shared/Records/ActivityEvent.h"
#include "Varnel/Model/RecordListModel.h"

namespace varnel {

class ActivityListModel final : public RecordListModel<ActivityEvent> {
  Q_OBJECT

 public:
  enum Role {
    IdRole = Qt::UserRole + 1,
    TimestampRole,
    KindRole,
    DriveIdRole,
    NodeIdRole,
    NameRole,
    DetailRole,
    SizeBytesRole,
    CountRole
  };
  Q_ENUM(Role)

  explicit ActivityListModel(QObject* parent = nullptr);
};

}  // namespace varnel
