/*
 * Maps each status kind to the symbol name that symbolIcon turns into an icon; needsApproval and
 * refreshFailed share the warning triangle.
 */
#include "Varnel/Views/StatusSymbol.h"

namespace varnel {

std::string statusSymbolName(AppModel::StatusKind kind) {
  using K = AppModel::StatusKind;
  switch (kind) {
    case K::signedOut: return "person.crop.circle.badge.questionmark";
    case K::needsApproval:
    case K::refreshFailed: return "exclamationmark.triangle.fill";
    case K::offline: return "wifi.slash";
    case K::stale: return "clock.badge.exclamationmark";
    case K::checking: return "arrow.trianglehead.2.clockwise";
    case K::needsAttention: return "exclamationmark.circle.fill";
    case K::uploading: return "arrow.up.circle.fill";
    case K::noDrivesConnected: return "externaldrive";
    case K::healthy: return "checkmark.circle.fill";
  }
  // Reached only for a value outside the listed kinds, which falls back to the plain drive symbol.
  return "externaldrive";
}

}  // namespace varnel
