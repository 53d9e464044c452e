#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "Shared/Support/BundleInfo.h"
#include "platform/crashreporter/CrashEvent.h"
#include "platform/crashreporter/CrashReporterOptions.h"

namespace varnel {

// Starting the crash reporter in each program, and what every report is
// stripped of before it leaves the machine.
//
// The connection string ("TWCrashReportingDSN"), the allowed context names
// and the logger (category "crash") are made once per process on first use.
// start() runs on its caller's thread; scrub() and scrubUserPaths() touch
// only their argument and may run on any thread.
class CrashReporting {
 public:
  enum class Process { host, extension };

  CrashReporting() = delete;

  // "host" or "extension": the "process" tag of every event and part of
  // every log line here.
  static std::string_view text(Process process);

  // Starts the reporter unless there is no connection string or the user
  // turned crash reports off in the settings file. Never throws; may be
  // called again (the settings are read afresh and the reporter restarted).
  static void start(Process process);

  // Host only: whether the reporter runs, and stopping it when the user
  // turns crash reports off.
  static bool isRunning();
  static void close();

  // The pre-send hook: clears user, breadcrumbs, request, server name and
  // extra data; keeps only the allowed contexts (without "device_app_hash"
  // and "locale"); replaces user names in module and source paths. Never
  // drops an event.
  static CrashEvent scrub(CrashEvent event);

  // "/Users/<name>/..." and "/home/<name>/..." with the name replaced by
  // "[user]"; every other text unchanged.
  static std::string scrubUserPaths(std::string_view path);

  static const std::set<std::string>& allowedContextNames();

  // The connection string of `info`: text only, trimmed; nothing when empty.
  static std::optional<std::string> connectionString(const BundleInfo& info);

  // The reporter's options for `process` (release name
  // "varnel-<system>@<version>+<build>" with the system it runs on, e.g.
  // "linux", switches, hooks, report folder in the app-group container,
  // extra CA).
  static CrashReporterOptions makeOptions(Process process, std::string dsn, const BundleInfo& info);
};

}  // namespace varnel
