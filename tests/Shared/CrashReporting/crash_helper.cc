// Usage: varnel_crash_test_helper start|crash|throw host|extension
// start: starts crash reporting and waits until queued reports were tried.
// crash: starts it and raises SIGSEGV. throw: starts it and throws uncaught.
#include <csignal>
#include <cstdio>
#include <stdexcept>
#include <string_view>

#include "Shared/CrashReporting/CrashReporting.h"
#include "platform/crashreporter/CrashReporter.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s start|crash|throw host|extension\n", argv[0]);
    return 2;
  }
  const std::string_view mode = argv[1];
  const auto process = std::string_view(argv[2]) == "host" ? varnel::CrashReporting::Process::host
                                                           : varnel::CrashReporting::Process::extension;
  varnel::CrashReporting::start(process);
  if (mode == "crash") std::raise(SIGSEGV);
  if (mode == "throw") throw std::runtime_error("disk gone at /home/alice/file");
  bool flushed = varnel::CrashReporter::flush(std::chrono::seconds(60));
  std::printf("running=%d flushed=%d\n", varnel::CrashReporting::isRunning() ? 1 : 0, flushed ? 1 : 0);
  return 0;
}
