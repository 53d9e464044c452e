/*
 * Holds the process's current tab and converts tabs to and from their segment titles.
 */
#include "Varnel/Views/TabSelection.h"

namespace varnel {

void TabSelection::setTab(MainWindowTab tab) {
  // Setting the tab that is already selected emits nothing, so listeners hear only real changes.
  if (tab == tab_) return;
  tab_ = tab;
  emit tabChanged();
}

std::string TabSelection::rawValue(MainWindowTab tab) {
  switch (tab) {
    case MainWindowTab::drives: return "Drives";
    case MainWindowTab::activity: return "Activity";
    case MainWindowTab::settings: return "Settings";
  }
  return {};
}

std::optional<MainWindowTab> TabSelection::fromRawValue(const std::string& raw) {
  for (MainWindowTab tab :
       {MainWindowTab::drives, MainWindowTab::activity, MainWindowTab::settings}) {
    // The match is exact and case-sensitive, tried over the three tabs in order.
    if (rawValue(tab) == raw) return tab;
  }
  return std::nullopt;
}

}  // namespace varnel
