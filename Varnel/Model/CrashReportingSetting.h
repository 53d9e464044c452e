#pragma once

#include <filesystem>

#include "Shared/CrashReporting/CrashReporting.h"

namespace varnel {

// Turning crash reports on or off while the host runs: the choice is stored
// in the settings file (the next start of either program follows it) and
// the running reporter is started or closed to match.
class CrashReportingSetting {
 public:
  CrashReportingSetting() = delete;

  // Stores the preference with the settings file's other keys kept, then
  // switches the running reporter (below). A store that fails throws its
  // PosixError and switches nothing: the running reporter never differs
  // from the choice the user is shown and the next start follows.
  static void apply(bool enabled, CrashReporting::Process process);
  // The same with the settings file at `settingsFile` (the host model's own
  // app-group container).
  static void apply(bool enabled, CrashReporting::Process process,
                    const std::filesystem::path& settingsFile);
  // Logs "crash_reporting_setting_changed", then starts the reporter when
  // it is wanted and not running, or closes it when it is running and not
  // wanted. Stores nothing: for a caller that has stored the choice itself.
  static void switchRunningReporter(bool enabled, CrashReporting::Process process);
};

}  // namespace varnel
