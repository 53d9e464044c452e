#include "Varnel/Model/CrashReportingSetting.h"

#include <exception>
#include <functional>

#include "Shared/Base/Logger.h"
#include "Varnel/Model/SettingsWriter.h"

namespace varnel {

namespace {

void switchReporter(bool enabled, CrashReporting::Process process,
                    const std::function<void(const SettingsWriter::Change&)>& store) {
  std::exception_ptr storeFailure;
  try {
    store([&](StorageSettings::Values& v) { v.crashReportingEnabled = enabled; });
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

}  // namespace

void CrashReportingSetting::apply(bool enabled, CrashReporting::Process process) {
  switchReporter(enabled, process,
                 [](const SettingsWriter::Change& change) { SettingsWriter::update(change); });
}

void CrashReportingSetting::apply(bool enabled, CrashReporting::Process process,
                                  const std::filesystem::path& settingsFile) {
  switchReporter(enabled, process, [&](const SettingsWriter::Change& change) {
    SettingsWriter::update(settingsFile, change);
  });
}

}  // namespace varnel
