/*
 * Reads and writes the Drive identifiers kept under one settings key for remounting after an
 * update, and matches identifiers to Drives. remember reads through stored, so a value of the
 * wrong type reads as empty and is replaced by just the new identifiers.
 */
#include "Varnel/Model/UpdateRemountRecord.h"

#include <QStringList>
#include <QVariant>
#include <algorithm>

namespace varnel {

std::vector<std::string> UpdateRemountRecord::stored() const {
  QVariant value = defaults_.value(kKey);
  std::vector<std::string> ids;
  switch (value.typeId()) {
    case QMetaType::QStringList:
    // The INI form reads a one-element list back as a single text.
    case QMetaType::QString:
      for (const QString& id : value.toStringList()) ids.push_back(id.toStdString());
      return ids;
    case QMetaType::QVariantList:
      for (const QVariant& item : value.toList()) {
        // One non-text item makes the whole list read as empty rather than partly kept.
        if (item.typeId() != QMetaType::QString) return {};
        ids.push_back(item.toString().toStdString());
      }
      return ids;
    default: return {};
  }
}

void UpdateRemountRecord::remember(const std::vector<std::string>& driveIds) {
  const std::vector<std::string> before = stored();
  std::vector<std::string> list = before;
  for (const std::string& id : driveIds) {
    // Checked against before, not list, so a repeat inside driveIds is added twice: stored {a} and
    // driveIds {b, b} give {a, b, b}.
    if (std::find(before.begin(), before.end(), id) == before.end()) list.push_back(id);
  }
  QStringList value;
  for (const std::string& id : list) value.push_back(QString::fromStdString(id));
  defaults_.setValue(kKey, value);
}

std::vector<Drive> UpdateRemountRecord::drives(const std::vector<std::string>& matching,
                                               const std::vector<Drive>& in) {
  std::vector<Drive> result;
  for (const std::string& id : matching) {
    auto it = std::find_if(in.begin(), in.end(), [&](const Drive& d) { return d.id == id; });
    if (it != in.end()) result.push_back(*it);
  }
  return result;
}

}  // namespace varnel
