/*
 * Stores the crash-report choice with SettingsWriter, in the default settings file or a given one,
 * then starts or closes the running reporter to match. Both apply overloads go through
 * storeAndSwitch, which hands a change lambda to a store function, so the file is written before
 * the reporter is touched.
 */
#include "Varnel/Model/CrashReportingSetting.h"

#include <exception>
#include <functional>

#include "Shared/Base/Logger.h"
#include "Varnel/Model/SettingsWriter.h"

namespace varnel {

namespace {

void storeAndSwitch(bool enabled, CrashReporting::Process process,
                    const std::function<void(const SettingsWriter::Change&)>& store) {
  store([&](StorageSettings::Values& v) { v.crashReportingEnabled = enabled; });
  // Reached only when the store returns normally; a throwing write leaves here before the reporter
  // is switched.
  CrashReportingSetting::switchRunningReporter(enabled, process);
}

}  // namespace

void CrashReportingSetting::switchRunningReporter(bool enabled, CrashReporting::Process process) {
  static const Logger* logger = new Logger("crash");
  logger->info("crash_reporting_setting_changed",
               {LogField::flag("enabled", enabled),
                LogField::pub("process", CrashReporting::text(process))});
  // Acts only on a mismatch: enabled while running, or disabled while stopped, changes nothing
  // beyond the log line.
  const bool running = CrashReporting::isRunning();
  if (enabled && !running) {
    CrashReporting::start(process);
  } else if (!enabled && running) {
    CrashReporting::close();
  }
}

void CrashReportingSetting::apply(bool enabled, CrashReporting::Process process) {
  storeAndSwitch(enabled, process,
                 [](const SettingsWriter::Change& change) { SettingsWriter::update(change); });
}

void CrashReportingSetting::apply(bool enabled, CrashReporting::Process process,
                                  const std::filesystem::path& settingsFile) {
  storeAndSwitch(enabled, process, [&](const SettingsWriter::Change& change) {
    SettingsWriter::update(settingsFile, change);
  });
}

}  // namespace varnel
