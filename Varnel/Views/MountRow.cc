/*
 * Gives each row a string id and builds the row list from the drives and the names of unauthorized
 * mounts.
 */
#include "Varnel/Views/MountRow.h"

namespace varnel {

std::string MountRow::id() const {
  if (const Drive* d = drive()) return d->id;
  // No Drive means the variant holds Unauthorized, so std::get cannot throw; e.g. folder "F" gives
  // "unauthorized-F".
  return "unauthorized-" + std::get<Unauthorized>(value).mountName;
}

std::vector<MountRow> MountRow::rows(const std::vector<Drive>& drives,
                                     const std::vector<std::string>& unauthorizedMounts) {
  std::vector<MountRow> rows;
  // Reserves for both lists, since each input item becomes exactly one row.
  rows.reserve(drives.size() + unauthorizedMounts.size());
  for (const Drive& drive : drives) rows.push_back(MountRow{drive});
  for (const std::string& name : unauthorizedMounts) rows.push_back(MountRow{Unauthorized{name}});
  return rows;
}

}  // namespace varnel
