#include "platform/crashreporter/CrashSignalHandler.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <typeinfo>

namespace varnel {
namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr std::size_t kSignalCount = sizeof kSignals / sizeof kSignals[0];
constexpr int kMaxFrames = 64;
constexpr std::size_t kAltStackBytes = 64 * 1024;

// Everything the handler touches is prepared here before it is installed;
// the handler only reads it.
struct HandlerState {
  std::atomic<int> fd{-1};
  std::string header;
  struct sigaction previous[kSignalCount];
  std::terminate_handler previousTerminate = nullptr;
  bool catchesExceptions = false;
  // Filled by the terminate handler (ordinary context) before it aborts.
  char exceptionLine[1024] = {};
  std::atomic<bool> hasException{false};
  std::atomic<bool> crashing{false};
  void* altStack = nullptr;
};

HandlerState& state() {
  static HandlerState* s = new HandlerState();
  return *s;
}

void writeAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

void writeText(int fd, const char* text) { writeAll(fd, text, std::strlen(text)); }

void writeNumber(int fd, unsigned long long v, unsigned base) {
  char buf[32];
  int i = sizeof buf;
  do {
    buf[--i] = "0123456789abcdef"[v % base];
    v /= base;
  } while (v != 0 && i > 0);
  writeAll(fd, buf + i, sizeof buf - static_cast<std::size_t>(i));
}

void writeSigned(int fd, long long v) {
  if (v < 0) {
    writeText(fd, "-");
    writeNumber(fd, static_cast<unsigned long long>(-(v + 1)) + 1, 10);
  } else {
    writeNumber(fd, static_cast<unsigned long long>(v), 10);
  }
}

void onFatalSignal(int sig, siginfo_t* info, void*) {
  HandlerState& s = state();
  // The first crashing thread writes the report; any other one (or a crash
  // inside the handler) goes straight to the default action.
  if (!s.crashing.exchange(true)) {
    int fd = s.fd.load();
    if (fd >= 0) {
      writeText(fd, "varnel-crash-report 1\nheader ");
      writeAll(fd, s.header.data(), s.header.size());
      writeText(fd, "\nsignal ");
      writeSigned(fd, sig);
      writeText(fd, "\ncode ");
      writeSigned(fd, info ? info->si_code : 0);
      writeText(fd, "\naddress 0x");
      writeNumber(fd, info ? reinterpret_cast<std::uintptr_t>(info->si_addr) : 0, 16);
      struct timespec now {};
      ::clock_gettime(CLOCK_REALTIME, &now);
      writeText(fd, "\ntime ");
      writeSigned(fd, now.tv_sec);
      writeText(fd, "\n");
      if (s.hasException.load()) {
        writeText(fd, "exception ");
        writeText(fd, s.exceptionLine);
        writeText(fd, "\n");
      }
      writeText(fd, "frames\n");
      void* frames[kMaxFrames];
      int n = ::backtrace(frames, kMaxFrames);
      ::backtrace_symbols_fd(frames, n, fd);
      writeText(fd, "end\n");
      ::fsync(fd);
    }
  }
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  // Blocked while the handler runs, so it is delivered on return: a fault
  // re-executes and dies, a raised signal dies right away.
  ::raise(sig);
}

void copyInto(char* dst, std::size_t cap, std::size_t& at, const char* src) {
  for (; *src && at + 1 < cap; ++src) {
    char c = *src;
    dst[at++] = (c == '\n' || c == '\r' || c == '\t') ? ' ' : c;
  }
  dst[at] = '\0';
}

[[noreturn]] void onTerminate() {
  HandlerState& s = state();
  std::size_t at = 0;
  std::type_info* type = abi::__cxa_current_exception_type();
  if (type) {
    int status = 0;
    char* demangled = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
    copyInto(s.exceptionLine, sizeof s.exceptionLine, at,
             status == 0 && demangled ? demangled : type->name());
    std::free(demangled);
    if (at + 1 < sizeof s.exceptionLine) {
      s.exceptionLine[at++] = '\t';
      s.exceptionLine[at] = '\0';
    }
    try {
      std::rethrow_exception(std::current_exception());
    } catch (const std::exception& e) {
      copyInto(s.exceptionLine, sizeof s.exceptionLine, at, e.what());
    } catch (...) {
      // No text to add: the type above is all a non-standard exception
      // tells. Nothing is logged on the way to abort().
    }
    s.hasException.store(true);
  }
  std::abort();
}

}  // namespace

void CrashSignalHandler::install(int fd, std::string header, bool catchUncaughtExceptions) {
  uninstall();
  HandlerState& s = state();
  // backtrace() loads its unwinder lazily (with malloc) on first use; that
  // must not happen inside the handler.
  void* warm[2];
  ::backtrace(warm, 2);

  if (!s.altStack) {
    s.altStack = std::malloc(kAltStackBytes);
  }
  stack_t ss{};
  ss.ss_sp = s.altStack;
  ss.ss_size = kAltStackBytes;
  ::sigaltstack(&ss, nullptr);

  s.header = std::move(header);
  s.hasException.store(false);
  s.crashing.store(false);
  s.fd.store(fd);

  struct sigaction sa {};
  sa.sa_sigaction = onFatalSignal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (std::size_t i = 0; i < kSignalCount; ++i) ::sigaction(kSignals[i], &sa, &s.previous[i]);

  s.catchesExceptions = catchUncaughtExceptions;
  if (catchUncaughtExceptions) s.previousTerminate = std::set_terminate(onTerminate);
}

void CrashSignalHandler::uninstall() {
  HandlerState& s = state();
  int fd = s.fd.exchange(-1);
  if (fd < 0) return;
  for (std::size_t i = 0; i < kSignalCount; ++i) ::sigaction(kSignals[i], &s.previous[i], nullptr);
  if (s.catchesExceptions) std::set_terminate(s.previousTerminate);
  s.catchesExceptions = false;
  ::close(fd);
}

bool CrashSignalHandler::installed() { return state().fd.load() >= 0; }

}  // namespace varnel
