#include "Varnel/Views/AlertDisclosures.h"

#include <algorithm>
#include <iterator>

#include "Varnel/Views/AlertTechnicalDetails.h"

namespace varnel {

std::string AlertDisclosures::identity(const std::string& place, const StorageAlert& alert) {
  // The technical line is left out: a retry that fails again may word it
  // differently, and the user still reads the same alert.
  std::string identity = place;
  identity.append(1, '\n').append(alert.title).append(1, '\n').append(alert.detail);
  return identity;
}

void AlertDisclosures::follow(AlertTechnicalDetails* details, const std::string& identity) {
  details->setExpanded(isOpen(identity));
  // The context is the Details: a rebuilt alert's old Details note nothing.
  QObject::connect(details, &AlertTechnicalDetails::expandedChanged, details,
                   [this, identity](bool expanded) {
                     if (expanded) {
                       open_.insert(identity);
                     } else {
                       open_.erase(identity);
                     }
                   });
}

void AlertDisclosures::keepOnly(const std::set<std::string>& shown) {
  std::set<std::string> kept;
  std::set_intersection(open_.begin(), open_.end(), shown.begin(), shown.end(),
                        std::inserter(kept, kept.end()));
  open_ = std::move(kept);
}

}  // namespace varnel
