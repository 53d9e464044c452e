/*
 * Runs the process-wide reporter behind CrashReporter's static calls. `start` turns earlier runs'
 * raw reports into queued events, installs the signal handler with a prepared header, reports the
 * last run's status, then sends the outbox on a jthread. `lifecycleMu_` serializes start and
 * close. `mu_` guards the running flag, the thread handle and the pass-done flag, which `flush`
 * waits on.
 */
#include "platform/crashreporter/CrashReporter.h"

#include <curl/curl.h>
#include <gnu/libc-version.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "Shared/Base/Date.h"
#include "Shared/Base/Logger.h"
#include "Shared/Base/Mutex.h"
#include "platform/crashreporter/CrashReportSender.h"
#include "platform/crashreporter/CrashReportStore.h"
#include "platform/crashreporter/CrashSignalHandler.h"
#include "platform/crashreporter/LockedFile.h"
#include "platform/crashreporter/RawCrashReport.h"

namespace varnel {
namespace {

const Logger& reporterLogger() {
  static const Logger* log = new Logger("crashreporter");
  return *log;
}

// What this run can say about where it runs, known before any crash.
std::map<std::string, Json> collectContexts() {
  // Only `os` and `device` depend on uname succeeding; `runtime` and `app` are always filled.
  std::map<std::string, Json> contexts;
  struct utsname u {};
  if (::uname(&u) == 0) {
    contexts["os"] = {{"name", "Linux"}, {"kernel_version", u.release}};
    contexts["device"] = {{"arch", u.machine}};
  }
  contexts["runtime"] = {{"name", "glibc"}, {"version", gnu_get_libc_version()}};
  contexts["app"] = {{"app_start_time", Date::now().iso8601()}};
  return contexts;
}

// A file whose lock another process holds is skipped. Sent and rejected files are deleted;
// retryLater leaves the file for a later start. The stop token is checked between files and,
// inside `send`, during each upload.
void sendQueue(const CrashReportStore& store, const CrashReportSender& sender,
               std::stop_token stop) {
  for (const std::filesystem::path& path : store.pendingUploads()) {
    if (stop.stop_requested()) return;
    // Another process of the same kind may be sending the same queue.
    LockedFile file = LockedFile::tryOpen(path);
    if (!file) continue;
    CrashReportSender::Outcome outcome = sender.send(file.readAll(), stop);
    if (outcome != CrashReportSender::Outcome::retryLater) ::unlink(path.c_str());
  }
}

class Reporter {
 public:
  // The DSN is checked before anything is closed, so an invalid one leaves a running reporter
  // untouched and returns false.
  bool start(CrashReporterOptions options) {
    MutexLock lifecycle(lifecycleMu_);
    std::optional<CrashDsn> dsn = CrashDsn::parse(options.dsn);
    if (!dsn) {
      reporterLogger().error("crash_reporter_not_started",
                             {LogField::pub("reason", "invalid_dsn")});
      return false;
    }
    closeLocked();
    static std::once_flag curlInit;
    // curl_global_init runs once per process, however many times start is called.
    std::call_once(curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    CrashScope scope;
    if (options.initialScope) options.initialScope(scope);

    std::optional<CrashReportStore> store;
    if (options.cacheDirectoryPath) store.emplace(*options.cacheDirectoryPath);

    std::optional<CrashEvent> lastCrash;
    if (store) {
      // takeCrashReports has already removed each raw file. A report that fails to parse is logged
      // and not seen again. A store failure is logged, but the event still counts as the last
      // crash.
      for (const std::string& raw : store->takeCrashReports()) {
        std::optional<CrashEvent> event = RawCrashReport::parse(raw);
        if (!event) {
          reporterLogger().error("crash_report_unreadable");
          continue;
        }
        if (options.beforeSend) event = options.beforeSend(std::move(*event));
        try {
          store->storeForSending(*event);
        } catch (const std::exception& e) {
          reporterLogger().error("crash_report_not_stored", {LogField::pub("error", e.what())});
        }
        // The newest report by timestamp wins. With `>=`, a later report in the scan order wins a
        // tie: two reports at 100.0 leave the second one.
        if (!lastCrash || event->timestamp >= lastCrash->timestamp) lastCrash = std::move(event);
      }
    }

    if (options.enableCrashHandler && store) {
      // The header is prepared here because the signal handler only writes bytes prepared in
      // advance. It uses a fresh id and this run's release, tags and contexts.
      CrashEvent prototype;
      prototype.eventId = CrashEvent::makeEventId();
      prototype.release = options.releaseName;
      prototype.dist = options.dist;
      prototype.environment = options.environment;
      prototype.tags = scope.tags;
      prototype.contexts = collectContexts();
      try {
        // install takes ownership of the descriptor. If openRunFile throws, no handler is
        // installed and start still returns true.
        CrashSignalHandler::install(store->openRunFile(), RawCrashReport::header(prototype),
                                    options.enableUncaughtExceptionReporting);
      } catch (const std::exception& e) {
        reporterLogger().error("crash_handler_not_installed", {LogField::pub("error", e.what())});
      }
    }

    if (options.onLastRunStatusDetermined) {
      // The event pointer is valid only during the callback. It is null when no earlier run left a
      // readable report.
      options.onLastRunStatusDetermined(CrashLastRunStatus{lastCrash.has_value()},
                                        lastCrash ? &*lastCrash : nullptr);
    }

    MutexLock lock(mu_);
    running_ = true;
    // Without a folder there is nothing to send, so the pass counts as done and flush returns true
    // at once.
    passDone_ = !store;
    if (store) {
      CrashReportSender sender(*dsn, options.extraCAFile, options.userAgent);
      store_ = std::move(store);
      // The lambda takes the sender by value. Once its pass ends, the thread sets passDone_ under
      // mu_ and wakes flush.
      sending_ = std::jthread([this, sender = std::move(sender)](std::stop_token stop) {
        sendQueue(*store_, sender, stop);
        MutexLock done(mu_);
        passDone_ = true;
        passCv_.notifyAll();
      });
    }
    return true;
  }

  bool isRunning() {
    MutexLock lock(mu_);
    return running_;
  }

  void close() {
    MutexLock lifecycle(lifecycleMu_);
    closeLocked();
  }

  // A timeout of zero skips the wait and just reports whether the pass is done. On success the
  // thread handle is moved out, so a later close has nothing to join.
  bool flush(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::jthread finished;
    {
      MutexLock lock(mu_);
      while (!passDone_ && std::chrono::steady_clock::now() < deadline)
        passCv_.waitUntil(mu_, deadline);
      // On timeout, sending_ stays in place for close to stop and join.
      if (!passDone_) return false;
      finished = std::move(sending_);
    }
    // Joined so that the thread's per-thread OpenSSL state is released
    // before a caller that flushes on its way out ends the process.
    if (finished.joinable()) finished.join();
    return true;
  }

 private:
  // Steps run in this order. The thread is stopped and joined before store_ is reset because it
  // reads store_. Uninstalling the handler closes the run file's descriptor before the file is
  // unlinked.
  void closeLocked() REQUIRES(lifecycleMu_) {
    std::jthread sending;
    {
      MutexLock lock(mu_);
      running_ = false;
      sending = std::move(sending_);
    }
    // Joined without the lock: the sender takes it when its pass ends.
    if (sending.joinable()) {
      sending.request_stop();
      sending.join();
    }
    CrashSignalHandler::uninstall();
    MutexLock lock(mu_);
    if (store_) store_->removeRunFile();
    store_.reset();
  }

  // Serializes start and close; taken before mu_.
  Mutex lifecycleMu_;
  Mutex mu_;
  CondVar passCv_;
  bool running_ GUARDED_BY(mu_) = false;
  bool passDone_ GUARDED_BY(mu_) = true;
  // Written only while no sending thread runs; the thread reads it.
  std::optional<CrashReportStore> store_;
  std::jthread sending_ GUARDED_BY(mu_);
};

// Never destroyed: a sending thread may still run while the process exits.
Reporter& reporter() {
  // The reporter is created on first use and never freed.
  static Reporter* r = new Reporter();
  return *r;
}

}  // namespace

bool CrashReporter::start(CrashReporterOptions options) {
  return reporter().start(std::move(options));
}
bool CrashReporter::isRunning() { return reporter().isRunning(); }
void CrashReporter::close() { reporter().close(); }
bool CrashReporter::flush(std::chrono::milliseconds timeout) { return reporter().flush(timeout); }

}  // namespace varnel
