#pragma once

#include <chrono>

#include "platform/crashreporter/CrashReporterOptions.h"

namespace varnel {

// The process's crash reporter (one per process, made on first use).
//
// start():
//  1. reads the raw reports that earlier runs of this process kind left in
//     `cacheDirectoryPath` (their fatal-signal handler wrote them), turns each
//     into an event, passes it through `beforeSend` and queues it;
//  2. installs the fatal-signal handler for this run (crash handler on and a
//     folder given);
//  3. calls `onLastRunStatusDetermined` (crashed, with the newest report);
//  4. sends the queue on a background thread; a report leaves the queue once
//     the service took or refused it, and stays for the next start otherwise.
// All functions are thread-safe.
class CrashReporter {
 public:
  CrashReporter() = delete;

  // Replaces a running reporter. False (and nothing started) when the
  // connection string is not a usable HTTPS one.
  static bool start(CrashReporterOptions options);
  static bool isRunning();
  // Uninstalls the handler, removes this run's file and stops sending.
  static void close();
  // Waits until the queue has been tried once, at most `timeout`. True when
  // the pass finished.
  static bool flush(std::chrono::milliseconds timeout);
};

}  // namespace varnel
