#pragma once

#include <string>

namespace varnel {

// The process's fatal-signal handler. While installed, SIGSEGV, SIGBUS,
// SIGILL, SIGFPE and SIGABRT write a short raw report to a file opened in
// advance and then end the process with the signal's default action.
//
// The handler itself only uses async-signal-safe calls (write, fsync,
// sigaction, raise) and memory prepared at install time, plus glibc's
// backtrace(), which is loaded before the handler can run.
//
// Raw report, one item per line:
//   varnel-crash-report 1
//   header <one-line JSON prepared at install>
//   signal <number>
//   code <si_code>
//   address 0x<fault address>
//   time <seconds since 1970>
//   exception <type>\t<message>      (uncaught C++ exception only)
//   frames
//   <one backtrace_symbols_fd line per frame, innermost first>
//   end
//
// install/uninstall are called from one thread at a time (the reporter's
// start and close); not reentrant.
class CrashSignalHandler {
 public:
  CrashSignalHandler() = delete;

  // Takes ownership of `fd` (a file opened for writing); replaces a previous
  // installation. `header` must be one line.
  static void install(int fd, std::string header, bool catchUncaughtExceptions);
  // Restores the previous handlers and closes the file.
  static void uninstall();
  static bool installed();
};

}  // namespace varnel
