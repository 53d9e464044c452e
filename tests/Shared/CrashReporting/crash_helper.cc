// Usage: varnel_crash_test_helper start|crash|throw|wait host|extension
// start: starts crash reporting and waits until queued reports were tried.
// crash: starts it and raises SIGSEGV. throw: starts it and throws uncaught.
// wait: starts it, prints "ready", and raises SIGSEGV when stdin says
// "crash" (exits 0 on anything else).
#include <csignal>
#include <cstdio>
#include <stdexcept>
#include <string_view>

#include "Shared/CrashReporting/CrashReporting.h"
#include "platform/crashreporter/CrashReporter.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s start|crash|throw|wait host|extension\n", argv[0]);
    return 2;
  }
  const std::string_view mode = argv[1];
  const auto process = std::string_view(argv[2]) == "host"
                           ? varnel::CrashReporting::Process::host
                           : varnel::CrashReporting::Process::extension;
  varnel::CrashReporting::start(process);
  if (mode == "crash") std::raise(SIGSEGV);
  if (mode == "wait") {
    std::printf("ready\n");
    std::fflush(stdout);
    char line[64] = {};
    if (std::fgets(line, sizeof line, stdin) && std::string_view(line).starts_with("crash"))
      std::raise(SIGSEGV);
    return 0;
  }
  if (mode == "throw") throw std::runtime_error("disk gone at /home/alice/file");
  bool flushed = varnel::CrashReporter::flush(std::chrono::seconds(60));
  std::printf("running=%d flushed=%d\n", varnel::CrashReporting::isRunning() ? 1 : 0,
              flushed ? 1 : 0);
  return 0;
}
