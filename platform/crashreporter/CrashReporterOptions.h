#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "platform/crashreporter/CrashEvent.h"

namespace varnel {

// The tags every event of this run carries; set by the initial-scope hook.
struct CrashScope {
  std::map<std::string, std::string> tags;

  void setTag(const std::string& key, const std::string& value) { tags[key] = value; }
};

// Whether the previous run of the same process kind crashed, with that crash
// (already scrubbed by the pre-send hook) when it did.
struct CrashLastRunStatus {
  bool didCrash = false;
};

// What the reporter is started with. Everything this reporter can collect is
// listed; what is not listed (sessions, breadcrumbs, network and file
// tracing, performance traces, metrics, hangs, memory introspection,
// personal data) is never collected at all.
struct CrashReporterOptions {
  // "https://<publicKey>@host[:port]/<projectId>"; see CrashReportSender.
  std::string dsn;
  std::string releaseName;
  std::string dist;
  std::string environment;
  // Fatal signals (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT) are caught and
  // written as a report for the next start of the same process kind.
  bool enableCrashHandler = true;
  // An uncaught C++ exception is written with its type and message before
  // the process aborts.
  bool enableUncaughtExceptionReporting = false;
  // SIGTERM is never reported; kept to state the choice where it is made.
  bool enableSigtermReporting = false;
  // Where reports wait until they are sent; one folder per process kind.
  // Without one no crash can be recorded.
  std::optional<std::filesystem::path> cacheDirectoryPath;
  // Trusted for the upload in addition to the system store.
  std::optional<std::string> extraCAFile;
  std::string userAgent;

  std::function<void(CrashScope&)> initialScope;
  // Sees every event before it is stored for sending; nothing drops it.
  std::function<CrashEvent(CrashEvent)> beforeSend;
  // Called once per start, after the previous run's reports were found.
  std::function<void(const CrashLastRunStatus&, const CrashEvent*)> onLastRunStatusDetermined;
};

}  // namespace varnel
