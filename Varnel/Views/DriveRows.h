#pragma once

// The rows of one Drive in the Drives tab: the main row (name, detail line,
// health, busy indicator, mount switch), the proxies row while it applies,
// and the alert row of the Drive's last failed mount or unmount. Built from
// the model as it is now; the tab builds them again when it changes.
#include <QColor>
#include <string>

#include "Shared/Records/Drive.h"

namespace varnel {

class AppModel;
class FormSection;

class DriveRows {
 public:
  // Appends the Drive's one to three rows to `section`.
  static void addTo(FormSection& section, AppModel& model, const Drive& drive);

  // "Read only", the mounted path, uploads in flight and problems, joined
  // by " · "; empty when none applies.
  static std::string driveDetail(const AppModel& model, const Drive& drive);
  // "Needs you" (red) over "Offline" (orange) over "Healthy" (green).
  static std::string healthTitle(const AppModel& model, const Drive& drive);
  static QColor healthColor(const AppModel& model, const Drive& drive);
};

}  // namespace varnel
