#pragma once

#include <QSettings>
#include <string>
#include <vector>

#include "Shared/Records/Drive.h"

namespace varnel {

// The Drives turned off for an application update, kept in the host's user
// defaults under "driveIdsToRemountAfterUpdate" so the updated application
// turns them on again. Works on the settings object it is given, which must
// outlive it; one thread at a time.
class UpdateRemountRecord {
 public:
  static constexpr char kKey[] = "driveIdsToRemountAfterUpdate";

  explicit UpdateRemountRecord(QSettings& defaults) : defaults_(defaults) {}

  // Appends each given identifier that the stored list (as read before)
  // does not hold, in the given order; writes the list back even when
  // nothing was added.
  void remember(const std::vector<std::string>& driveIds);
  // Removes the stored list.
  void forget() { defaults_.remove(kKey); }
  // The stored list; missing or not a list of texts: empty.
  std::vector<std::string> stored() const;
  // For each identifier, in order, the first Drive with that `id`;
  // identifiers without one contribute nothing.
  static std::vector<Drive> drives(const std::vector<std::string>& matching,
                                   const std::vector<Drive>& in);

 private:
  QSettings& defaults_;
};

}  // namespace varnel
