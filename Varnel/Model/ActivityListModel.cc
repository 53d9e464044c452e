#include "Varnel/Model/ActivityListModel.h"

#include "Varnel/Model/RecordRoleValues.h"

namespace varnel {

// Builds the list by handing RecordListModel one entry per role: its number, the name views look
// it up by, and a function that reads that field of an ActivityEvent into a QVariant. The kind
// goes through toText before it becomes text. NameRole is passed after the table as the role the
// display role follows.
ActivityListModel::ActivityListModel(QObject* parent)
    : RecordListModel(
          {
              {IdRole, "id", [](const ActivityEvent& r) -> QVariant { return roleText(r.id); }},
              {TimestampRole, "timestamp",
               [](const ActivityEvent& r) -> QVariant { return roleDate(r.timestamp); }},
              {KindRole, "kind",
               [](const ActivityEvent& r) -> QVariant { return roleText(toText(r.kind)); }},
              {DriveIdRole, "driveId",
               [](const ActivityEvent& r) -> QVariant { return roleText(r.driveId); }},
              {NodeIdRole, "nodeId",
               [](const ActivityEvent& r) -> QVariant { return roleText(r.nodeId); }},
              {NameRole, "name",
               [](const ActivityEvent& r) -> QVariant { return roleText(r.name); }},
              {DetailRole, "detail",
               [](const ActivityEvent& r) -> QVariant { return roleText(r.detail); }},
              {SizeBytesRole, "sizeBytes",
               [](const ActivityEvent& r) -> QVariant { return roleNumber(r.sizeBytes); }},
              {CountRole, "count",
               [](const ActivityEvent& r) -> QVariant { return roleNumber(r.count); }},
          },
          NameRole, parent) {}

}  // namespace varnel
