#pragma once

// The uploads under way, one row per pending operation that owns one.
// A row's roles carry its record's fields by name; the display role is its
// name. AppModel keeps it; the rows change only through AppModel.
#include <QObject>

#include "Shared/Records/ActiveTransfer.h"
#include "Varnel/Model/RecordListModel.h"

namespace varnel {

class TransferListModel final : public RecordListModel<ActiveTransfer> {
  Q_OBJECT

 public:
  enum Role {
    IdRole = Qt::UserRole + 1,
    DriveIdRole,
    NameRole,
    TotalBytesRole,
    StateRole,
    AttemptCountRole,
    UploadedBytesRole,
    InFlightRole,
    SentFractionRole
  };
  Q_ENUM(Role)

  explicit TransferListModel(QObject* parent = nullptr);
};

}  // namespace varnel
