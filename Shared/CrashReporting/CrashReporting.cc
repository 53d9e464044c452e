/*
 * Sets up crash reporting for the host or the extension process. start() reads the connection
 * string once per process, checks the user's setting, builds the reporter options and starts the
 * reporter, logging why reporting stays off whenever it does. Every event passes through scrub()
 * before it is sent: scrub() drops user, breadcrumb, request, server and extra data, keeps four
 * context kinds and hides the directory after /Users or /home in paths. Any exception thrown
 * inside start() is logged there and not rethrown.
 */
#include "Shared/CrashReporting/CrashReporting.h"

#include <sys/utsname.h>

#include <cctype>
#include <exception>
#include <vector>

#include "Shared/Base/Logger.h"
#include "Shared/Records/StorageSettings.h"
#include "Shared/Support/AppGroupContainer.h"
#include "Shared/Support/Configuration.h"
#include "Shared/Support/Text.h"
#include "platform/crashreporter/CrashReporter.h"

namespace varnel {
namespace {

// The logger is allocated once and never deleted, so it stays usable while other statics are
// destroyed at exit.
const Logger& logger() {
  static const Logger* log = new Logger("crash");
  return *log;
}

// The main bundle is read only on the first call; later calls, from either start path, see the
// same cached result.
const std::optional<std::string>& processConnectionString() {
  static const auto* dsn =
      new std::optional<std::string>(CrashReporting::connectionString(BundleInfo::main()));
  return *dsn;
}

// The system the program runs on, as its kernel names it, lower-cased:
// "linux" here. Reports of the same version on other systems stay apart.
std::string platformName() {
  struct utsname system {};
  if (::uname(&system) != 0) return "unknown";
  std::string name = system.sysname;
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

// Only the package and file names of frames hold paths; a thread or exception without a stack
// trace is left alone.
void scrubFrames(std::optional<CrashEvent::StackTrace>& trace) {
  if (!trace) return;
  for (CrashEvent::Frame& frame : trace->frames) {
    if (frame.package) frame.package = CrashReporting::scrubUserPaths(*frame.package);
    if (frame.filename) frame.filename = CrashReporting::scrubUserPaths(*frame.filename);
  }
}

void logLastRun(const std::string& process, const CrashLastRunStatus& status,
                const CrashEvent* event) {
  // A run that ended normally logs nothing. When no event was produced, the event id is logged as
  // an empty string.
  if (!status.didCrash) return;
  logger().notice("crash_report_sent", {LogField::pub("process", process),
                                        LogField::pub("event_id", event ? event->eventId : "")});
}

}  // namespace

std::string_view CrashReporting::text(Process process) {
  return process == Process::host ? "host" : "extension";
}

const std::set<std::string>& CrashReporting::allowedContextNames() {
  static const auto* names = new std::set<std::string>{"app", "device", "os", "runtime"};
  return *names;
}

// A missing key and a value made only of whitespace both mean no connection string, so reporting
// stays off.
std::optional<std::string> CrashReporting::connectionString(const BundleInfo& info) {
  std::optional<std::string> raw = info.text("TWCrashReportingDSN");
  if (!raw) return std::nullopt;
  std::string trimmed = text::trimmingWhitespace(*raw);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

CrashReporterOptions CrashReporting::makeOptions(Process process, std::string dsn,
                                                 const BundleInfo& info) {
  const std::string processText(text(process));
  const std::string shortVersion = info.value("CFBundleShortVersionString", "0");
  const std::string build = info.value("CFBundleVersion", "0");

  CrashReporterOptions o;
  o.dsn = std::move(dsn);
  o.releaseName = "varnel-" + platformName() + "@" + shortVersion + "+" + build;
  o.dist = build;
  o.environment = "production";
  o.enableCrashHandler = true;
  // Only the host reports uncaught exceptions; both processes get the crash handler.
  o.enableUncaughtExceptionReporting = process == Process::host;
  o.enableSigtermReporting = false;
  // Each process caches its reports in its own directory inside the app group container. Without a
  // container, no cache path is set here.
  if (std::optional<std::filesystem::path> container = appGroupContainer()) {
    o.cacheDirectoryPath = *container / "Crash Reports" / processText;
  }
  o.extraCAFile = extraCAFile();
  o.userAgent = userAgent();
  o.initialScope = [processText](CrashScope& scope) { scope.setTag("process", processText); };
  // The reporter calls this for each event, so every report goes through scrub().
  o.beforeSend = [](CrashEvent event) { return scrub(std::move(event)); };
  o.onLastRunStatusDetermined = [processText](const CrashLastRunStatus& status,
                                              const CrashEvent* event) {
    logLastRun(processText, status, event);
  };
  return o;
}

void CrashReporting::start(Process process) {
  const std::string processText(text(process));
  try {
    const std::optional<std::string>& dsn = processConnectionString();
    if (!dsn) {
      logger().info("crash_reporting_off",
                    {LogField::pub("process", processText), LogField::pub("reason", "no_dsn")});
      return;
    }
    // The settings are loaded only after a connection string is found, and a user who turned
    // reporting off stops it before the reporter is touched.
    if (!StorageSettings::crashReportingAllowed(StorageSettings::load())) {
      logger().info("crash_reporting_off", {LogField::pub("process", processText),
                                            LogField::pub("reason", "user_setting")});
      return;
    }
    CrashReporterOptions options = makeOptions(process, *dsn, BundleInfo::main());
    const std::string release = options.releaseName;
    const std::string environment = options.environment;
    // The reporter rejecting its options is logged as an invalid connection string.
    if (!CrashReporter::start(std::move(options))) {
      logger().info("crash_reporting_off", {LogField::pub("process", processText),
                                            LogField::pub("reason", "invalid_dsn")});
      return;
    }
    logger().info("crash_reporting_started",
                  {LogField::pub("process", processText), LogField::pub("release", release),
                   LogField::pub("environment", environment)});
  } catch (const std::exception& e) {
    // Crash reporting must never keep a program from starting.
    logger().error("crash_reporting_failed",
                   {LogField::pub("process", processText), LogField::pub("error", e.what())});
  } catch (...) {
    logger().error("crash_reporting_failed", {LogField::pub("process", processText)});
  }
}

bool CrashReporting::isRunning() { return CrashReporter::isRunning(); }

void CrashReporting::close() { CrashReporter::close(); }

// Top-level fields that can hold personal data are dropped whole before contexts and paths are
// filtered.
CrashEvent CrashReporting::scrub(CrashEvent event) {
  event.user.reset();
  event.breadcrumbs.reset();
  event.request.reset();
  event.serverName.reset();
  event.extra.reset();

  // Any context not named in allowedContextNames is discarded. Within the kept ones, the app hash
  // and the device locale are removed when those contexts are JSON objects.
  if (event.contexts) {
    std::map<std::string, Json> kept;
    for (auto& [name, values] : *event.contexts) {
      if (allowedContextNames().count(name)) kept[name] = std::move(values);
    }
    if (auto app = kept.find("app"); app != kept.end() && app->second.is_object()) {
      app->second.erase("device_app_hash");
    }
    if (auto device = kept.find("device"); device != kept.end() && device->second.is_object()) {
      device->second.erase("locale");
    }
    event.contexts = std::move(kept);
  }

  // Binary image paths are scrubbed the same way as frame paths, so no user directory survives in
  // the event.
  for (CrashEvent::DebugImage& image : event.debugImages) {
    if (image.codeFile) image.codeFile = scrubUserPaths(*image.codeFile);
  }
  for (CrashEvent::Thread& thread : event.threads) scrubFrames(thread.stacktrace);
  for (CrashEvent::Exception& exception : event.exceptions) scrubFrames(exception.stacktrace);
  return event;
}

// Splits the path on "/" into pieces, with a leading "/" giving an empty first piece. Only an
// absolute path whose first directory is "Users" or "home" and which has a piece after it is
// changed.
std::string CrashReporting::scrubUserPaths(std::string_view path) {
  std::vector<std::string_view> pieces;
  std::size_t from = 0;
  for (;;) {
    std::size_t slash = path.find('/', from);
    pieces.push_back(
        path.substr(from, slash == std::string_view::npos ? std::string_view::npos : slash - from));
    if (slash == std::string_view::npos) break;
    from = slash + 1;
  }
  // "/home/u" yields the pieces "", "home" and "u" and is rewritten, while "home/u/x" starts with
  // a non-empty piece and is returned as it came.
  if (pieces.size() < 3 || !pieces[0].empty() || (pieces[1] != "Users" && pieces[1] != "home")) {
    return std::string(path);
  }
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out += '/';
    // Only the third piece, the user's directory name, is replaced: "/Users/name/Library/a.dylib"
    // becomes "/Users/[user]/Library/a.dylib".
    out += i == 2 ? std::string_view("[user]") : pieces[i];
  }
  return out;
}

}  // namespace varnel
