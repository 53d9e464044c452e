#pragma once

// Which alerts of a view have their "Details" open, by the alert's
// identity. A view that builds its alerts again from the model (every
// polling pass may change what a section shows) hands each new Details to
// follow(), and the Details stay as the user left them. An alert that goes
// away is forgotten, so when it comes back its Details start closed.
//
// Thread safety: GUI thread only, like the widgets it follows.
#include <set>
#include <string>

#include "Varnel/Model/StorageAlert.h"

namespace varnel {

class AlertTechnicalDetails;

class AlertDisclosures {
 public:
  // The identity of `alert` shown at `place` (which section or Drive shows
  // it): the same failure told again is the same alert.
  static std::string identity(const std::string& place, const StorageAlert& alert);

  // Opens `details` when the user left the alert `identity` open, and
  // notes every opening and closing from now on. `details` may be deleted
  // at any time; the view that shows it keeps this while it can be clicked.
  void follow(AlertTechnicalDetails* details, const std::string& identity);
  // Forgets every alert but these, the ones still shown.
  void keepOnly(const std::set<std::string>& shown);
  bool isOpen(const std::string& identity) const { return open_.contains(identity); }

 private:
  std::set<std::string> open_;
};

}  // namespace varnel
