/*
 * Builds the model's role table. Each entry pairs a role with the name views use for it and the
 * function that reads that value from a Drive.
 */
#include "Varnel/Model/DriveListModel.h"

#include "Varnel/Model/RecordRoleValues.h"

namespace varnel {

// NameRole is passed as the role the display role mirrors. Permission goes through toText, so
// views get its text rather than the enum.
DriveListModel::DriveListModel(QObject* parent)
    : RecordListModel(
          {
              {IdRole, "id", [](const Drive& r) -> QVariant { return roleText(r.id); }},
              {OrganizationIdRole, "organizationId",
               [](const Drive& r) -> QVariant { return roleText(r.organizationId); }},
              {NameRole, "name", [](const Drive& r) -> QVariant { return roleText(r.name); }},
              {MountNameRole, "mountName",
               [](const Drive& r) -> QVariant { return roleText(r.mountName); }},
              {PermissionRole, "permission",
               [](const Drive& r) -> QVariant { return roleText(toText(r.permission)); }},
          },
          NameRole, parent) {}

}  // namespace varnel
