/*
 * Builds the transfer list's role table: each entry pairs a role number with the name views use
 * and a function that reads that value from one ActiveTransfer row. The table and NameRole are
 * handed to RecordListModel, so adding a field means adding both an enum value and an entry here.
 */
#include "Varnel/Model/TransferListModel.h"

#include "Varnel/Model/RecordRoleValues.h"

namespace varnel {

TransferListModel::TransferListModel(QObject* parent)
    : RecordListModel(
          {
              {IdRole, "id", [](const ActiveTransfer& r) -> QVariant { return roleText(r.id); }},
              {DriveIdRole, "driveId",
               [](const ActiveTransfer& r) -> QVariant { return roleText(r.driveId); }},
              {NameRole, "name",
               [](const ActiveTransfer& r) -> QVariant { return roleText(r.name); }},
              {TotalBytesRole, "totalBytes",
               [](const ActiveTransfer& r) -> QVariant {
                 // Byte and attempt counts are converted to qlonglong so each QVariant carries a
                 // 64-bit integer whatever the record's own integer type is.
                 return static_cast<qlonglong>(r.totalBytes);
               }},
              {StateRole, "state",
               [](const ActiveTransfer& r) -> QVariant { return roleText(toText(r.state)); }},
              {AttemptCountRole, "attemptCount",
               [](const ActiveTransfer& r) -> QVariant {
                 return static_cast<qlonglong>(r.attemptCount);
               }},
              {UploadedBytesRole, "uploadedBytes",
               [](const ActiveTransfer& r) -> QVariant {
                 return static_cast<qlonglong>(r.uploadedBytes);
               }},
              {InFlightRole, "inFlight",
               [](const ActiveTransfer& r) -> QVariant { return r.isInFlight; }},
              {SentFractionRole, "sentFraction",
               [](const ActiveTransfer& r) -> QVariant { return r.sentFraction(); }},
          },
          NameRole, parent) {}

}  // namespace varnel
