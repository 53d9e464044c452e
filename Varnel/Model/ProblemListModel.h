#pragma once

// The queued changes that need the user, one row per pending operation.
// A row's roles carry its record's fields by name; the display role is its
// name. AppModel keeps it; the rows change only through AppModel.
#include <QObject>

#include "Shared/Records/StorageProblem.h"
#include "Varnel/Model/RecordListModel.h"

namespace varnel {

class ProblemListModel final : public RecordListModel<StorageProblem> {
  Q_OBJECT

 public:
  enum Role {
    IdRole = Qt::UserRole + 1,
    DriveIdRole,
    NameRole,
    KindRole,
    AttemptCountRole,
    MessageRole,
    NextAttemptAtRole,
    CauseRole
  };
  Q_ENUM(Role)

  explicit ProblemListModel(QObject* parent = nullptr);
};

}  // namespace varnel
