/*
 * Builds the problem list model by handing RecordListModel one field per role, each a plain
 * function that reads a StorageProblem and turns one of its fields into a QVariant through the
 * shared role helpers. The name field also serves as the display role.
 */
#include "Varnel/Model/ProblemListModel.h"

#include <string_view>

#include "Varnel/Model/RecordRoleValues.h"

namespace varnel {
namespace {

// Gives each cause its enumerator's own name as text.
std::string_view causeText(StorageProblem::Cause cause) {
  switch (cause) {
    case StorageProblem::Cause::storageFull: return "storageFull";
    case StorageProblem::Cause::noWriteAccess: return "noWriteAccess";
    case StorageProblem::Cause::offline: return "offline";
    case StorageProblem::Cause::temporary: return "temporary";
  }
  // Reached only by a cause value outside the listed enumerators, which then reads as "temporary".
  return "temporary";
}

}  // namespace

ProblemListModel::ProblemListModel(QObject* parent)
    : RecordListModel(
          {
              {IdRole, "id", [](const StorageProblem& r) -> QVariant { return roleText(r.id); }},
              {DriveIdRole, "driveId",
               [](const StorageProblem& r) -> QVariant { return roleText(r.driveId); }},
              {NameRole, "name",
               [](const StorageProblem& r) -> QVariant { return roleText(r.name); }},
              {KindRole, "kind",
               [](const StorageProblem& r) -> QVariant { return roleText(toText(r.kind)); }},
              {AttemptCountRole, "attemptCount",
               [](const StorageProblem& r) -> QVariant {
                 // Returned as qlonglong, the type the role helpers use for counts, whatever
                 // integer type attemptCount itself has.
                 return static_cast<qlonglong>(r.attemptCount);
               }},
              {MessageRole, "message",
               [](const StorageProblem& r) -> QVariant { return roleText(r.message); }},
              {NextAttemptAtRole, "nextAttemptAt",
               [](const StorageProblem& r) -> QVariant { return roleDate(r.nextAttemptAt); }},
              {CauseRole, "cause",
               [](const StorageProblem& r) -> QVariant { return roleText(causeText(r.cause)); }},
          },
          NameRole, parent) {}

}  // namespace varnel
