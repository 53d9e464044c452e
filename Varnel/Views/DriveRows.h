#pragma once

// The rows of one Drive in the Drives tab: the main row (name, detail line,
// health, busy indicator, mount switch), the proxies row while it applies,
// and the alert row of the Drive's last failed mount or unmount (or of a
// notice, with its Dismiss button). Built from the Drive's row of the
// tab's list (MountRowListModel); the tab builds them again when that row
// changes.
#include <QColor>
#include <QWidget>
#include <string>

#include "Shared/Records/Drive.h"

namespace varnel {

class AlertDisclosures;
class AppModel;
struct MountRowState;

class DriveRows {
 public:
  // The Drive's one to three rows, with dividers between them, as one
  // widget; `state` describes a Drive. The switches act on `model`; the
  // alert's Details open and close through `disclosures`, at the place
  // alertPlace() names.
  static QWidget* build(AppModel& model, const MountRowState& state, AlertDisclosures& disclosures,
                        QWidget* parent);
  static std::string alertPlace(const std::string& driveId);

  // "Read only", the mounted path, uploads in flight and problems, joined
  // by " · "; empty when none applies.
  static std::string driveDetail(const AppModel& model, const Drive& drive);
  // "Needs you" (red) over "Offline" (orange) over "Healthy" (green).
  static std::string healthTitle(const AppModel& model, const Drive& drive);
  static QColor healthColor(const AppModel& model, const Drive& drive);
};

}  // namespace varnel
