#include "Varnel/Model/CrashReportingSetting.h"

#include <exception>

#include "Shared/Base/Logger.h"
#include "Varnel/Model/SettingsWriter.h"

namespace varnel {

void CrashReportingSetting::apply(bool enabled, CrashReporting::Process process) {
  std::exception_ptr storeFailure;
  try {
    SettingsWriter::update([&](StorageSettings::Values& v) { v.crashReportingEnabled = enabled; });
  } catch (...) {
    storeFailure = std::current_exception();
  }
  static const Logger* logger = new Logger("crash");
  logger->info("crash_reporting_setting_changed",
               {LogField::flag("enabled", enabled),
                LogField::pub("process", CrashReporting::text(process))});
  bool running = CrashReporting::isRunning();
  if (enabled && !running) {
    CrashReporting::start(process);
  } else if (!enabled && running) {
    CrashReporting::close();
  }
  if (storeFailure) std::rethrow_exception(storeFailure);
}

}  // namespace varnel
