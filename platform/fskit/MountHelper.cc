#include "platform/fskit/MountHelper.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

#include "Shared/Base/Error.h"
#include "Shared/Base/FileDescriptor.h"
#include "Shared/Base/Logger.h"
#include "Shared/Support/IncomingNames.h"
#include "platform/fskit/BareMountPoint.h"
#include "platform/fskit/BringIn.h"
#include "platform/fskit/FSError.h"
#include "platform/fskit/MountServer.h"

namespace varnel {

namespace {

constexpr char kReadyMessage[] = "ready";

struct Refusal {
  int code;
  std::string text;
};

// The resource and the mount point are checked before anything starts: a
// FIFO would block the daemon's read forever, a regular file as the mount
// point would be mounted on.
std::optional<Refusal> refusedLocalInput(const MountHelperOptions& options) {
  struct stat st {};
  if (::stat(options.resourcePath.c_str(), &st) != 0) {
    const int code = errno;
    return Refusal{code, MountServer::errorText("cannot use " + options.resourcePath, code)};
  }
  if (!S_ISREG(st.st_mode)) {
    return Refusal{EINVAL, "cannot use " + options.resourcePath + ": not a regular file"};
  }
  if (::stat(options.mountPoint.c_str(), &st) != 0) {
    const int code = errno;
    return Refusal{code, MountServer::errorText("cannot mount on " + options.mountPoint, code)};
  }
  if (!S_ISDIR(st.st_mode)) {
    return Refusal{ENOTDIR, "cannot mount on " + options.mountPoint + ": not a folder"};
  }
  return std::nullopt;
}

void writeAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

std::string readAll(int fd) {
  std::string text;
  char chunk[512];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  return text;
}

void redirectStandardStreams(const std::string& logFile) {
  const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int out = logFile.empty()
                      ? ::open("/dev/null", O_WRONLY | O_CLOEXEC)
                      : ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (in >= 0) ::dup2(in, STDIN_FILENO);
  if (out >= 0) {
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
  }
  if (in > STDERR_FILENO) ::close(in);
  if (out > STDERR_FILENO) ::close(out);
}

// Leaves the caller's session (its terminal's signals are not ours) and
// folder (staying there only keeps it busy), and sends the standard streams
// to `logFile` or /dev/null: what a process does that outlives the helper.
void detachFromCaller(const std::string& logFile) {
  ::setsid();
  if (::chdir("/") != 0) {
    // Then the caller's folder stays busy, which is all.
  }
  redirectStandardStreams(logFile);
}

// The server's report, once: on the pipe `fd` (closed after it), and on
// stderr too when `print`.
MountServer::Report reportingOn(int& fd, bool print) {
  return [&fd, print](const std::string& error, int code) {
    if (fd < 0) return;
    if (print && !error.empty()) std::fprintf(stderr, "%s\n", error.c_str());
    writeAll(fd, error.empty() ? std::string(kReadyMessage)
                               : "error:" + std::to_string(code) + ":" + error);
    ::close(fd);
    fd = -1;
  };
}

// Reaps the child `pid` once it ended, waiting for it up to `limit`; false
// when it still runs.
bool reap(pid_t pid, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t ended = ::waitpid(pid, &status, WNOHANG);
    if (ended == pid || (ended < 0 && errno != EINTR)) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Where the other half of the helper stands: the serving process, and
// whether it is this one's child (the daemon) or its parent (the
// foreground).
struct Server {
  pid_t pid = 0;
  bool isChild = true;
};

// The half of the helper that does not serve, once the server reported on
// `ready`: brings what lies beneath the mount point into the volume, tells
// the server on `settled`, and returns the helper's exit status. What still
// waits for its writer is brought in later, by a process of its own (by
// this one in the foreground, whose server's end ends it).
int settle(const MountHelperOptions& options, BareMountPoint& bare, const IncomingNames& names,
           int ready, FileDescriptor settled, Server server) {
  const std::string message = readAll(ready);
  if (message != kReadyMessage) {
    // The server failed before serving, and said why (in the foreground,
    // on stderr itself).
    if (server.isChild) reap(server.pid, std::chrono::seconds(60));
    std::string text = "the mount helper ended before the mount was made";
    int code = 0;
    // "error:<code>:<text>"
    if (message.starts_with("error:")) {
      const std::size_t colon = message.find(':', 6);
      if (colon != std::string::npos) {
        code = std::atoi(message.substr(6, colon - 6).c_str());
        text = message.substr(colon + 1);
      }
    }
    if (server.isChild) std::fprintf(stderr, "%s\n", text.c_str());
    return MountServer::exitStatus(code);
  }
  const bool logs = static_cast<bool>(options.detachLog);
  if (logs) options.detachLog();
  BringIn bringIn(bare, options.mountPoint, names, {options.conflictedName, options.refusedName});
  BringIn::Result result;
  dev_t mountDevice = 0;
  try {
    const FileDescriptor root(
        ::open(options.mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat status {};
    if (root.get() < 0 || ::fstat(root.get(), &status) != 0) {
      throw PosixError(errno, "cannot open the volume at " + options.mountPoint);
    }
    if (status.st_dev == bare.device()) {
      throw PosixError(ENOTCONN, "nothing is mounted on " + options.mountPoint);
    }
    mountDevice = status.st_dev;
    result = bringIn.run(root.get());
  } catch (...) {
    const FSError error(std::current_exception());
    if (logs) {
      MountServer::logger().error("mount_helper_failed", {LogField::pub("step", "bring_in"),
                                                          LogField::num("errno", error.code())});
    }
    // Ends the session: what could not be brought in is in sight again.
    settled.close();
    if (server.isChild && !reap(server.pid, std::chrono::seconds(60)) && logs) {
      MountServer::logger().error("mount_helper_daemon_lingers", {});
    }
    bare.restoreMode();
    std::fprintf(stderr, "%s\n", error.message().c_str());
    return MountServer::exitStatus(error.code());
  }
  if (result.broughtIn > 0 && logs) {
    MountServer::logger().notice(
        "mount_helper_brought_in",
        {LogField::num("count", static_cast<std::int64_t>(result.broughtIn))});
  }
  writeAll(settled.get(), MountServer::kSettledMessage);
  settled.close();
  if (result.waiting.empty()) return 0;
  if (logs) {
    MountServer::logger().notice(
        "mount_helper_bring_in_waits",
        {LogField::num("count", static_cast<std::int64_t>(result.waiting.size()))});
  }
  if (!server.isChild) {
    bringIn.bringInWhenClosed(server.pid, mountDevice);
    return 0;
  }
  // The mount is ready; a file may stay open for hours. The waiting goes on
  // in a process of its own, which outlives this one.
  std::fflush(nullptr);
  const pid_t waiter = ::fork();
  if (waiter == 0) {
    detachFromCaller(options.logFile);
    bringIn.bringInWhenClosed(server.pid, mountDevice);
    std::fflush(nullptr);
    ::_exit(0);
  }
  if (waiter < 0 && logs) {
    MountServer::logger().error("mount_helper_bring_in_not_started",
                                {LogField::num("errno", errno)});
  }
  return 0;
}

}  // namespace

std::optional<MountHelperOptions> parseMountHelperArguments(const std::vector<std::string>& args,
                                                            std::string& error) {
  MountHelperOptions options;
  std::vector<std::string> positional;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-o") {
      if (i + 1 >= args.size()) {
        error = "option -o needs a value";
        return std::nullopt;
      }
      const std::string& list = args[++i];
      std::size_t start = 0;
      while (start <= list.size()) {
        const std::size_t comma = list.find(',', start);
        const std::string option =
            list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (option == "debug") options.session.debug = true;
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    } else if (arg == "-f") {
      options.foreground = true;
    } else if (arg == "-n" || arg == "-s" || arg == "-v") {
      // mount(8)'s own flags: no mtab, sloppy, verbose.
    } else if (arg == "-t") {
      ++i;  // the type is this helper's own
    } else if (!arg.empty() && arg[0] == '-') {
      error = "unknown option " + arg;
      return std::nullopt;
    } else {
      positional.push_back(arg);
    }
  }
  if (positional.size() != 2) {
    error = "usage: <resource> <mount point> [-o options]";
    return std::nullopt;
  }
  options.resourcePath = positional[0];
  options.mountPoint = positional[1];
  return options;
}

int runMountHelper(const MountHelperOptions& options, const FileSystemFactory& makeFileSystem) {
  if (std::optional<Refusal> refusal = refusedLocalInput(options)) {
    std::fprintf(stderr, "%s\n", refusal->text.c_str());
    return MountServer::exitStatus(refusal->code);
  }
  // What lies beneath is looked at before anything of the volume starts:
  // what can never be brought in fails the mount at once, naming it, and
  // the folder stays as it is (read-only, as the host keeps it).
  std::optional<BareMountPoint> bare;
  std::optional<IncomingNames> names;
  try {
    bare.emplace(options.mountPoint);
    bare->checkEntries(options.refusedName);
    names = IncomingNames::fresh();
  } catch (...) {
    const FSError error(std::current_exception());
    std::fprintf(stderr, "%s\n", error.message().c_str());
    return MountServer::exitStatus(error.code());
  }

  int ready[2];
  int settled[2];
  if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(settled, O_CLOEXEC) != 0) {
    const int code = errno;
    std::fprintf(stderr, "%s\n",
                 MountServer::errorText("cannot start the mount helper", code).c_str());
    return 1;
  }
  std::fflush(nullptr);
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) {
    const int code = errno;
    std::fprintf(stderr, "%s\n",
                 MountServer::errorText("cannot start the mount helper", code).c_str());
    return 1;
  }
  MountServer server(options, makeFileSystem, *bare, *names);

  if (options.foreground) {
    if (child == 0) {
      // The bring-in; the parent serves.
      ::close(ready[1]);
      ::close(settled[0]);
      const int status =
          settle(options, *bare, *names, ready[0], FileDescriptor(settled[1]), {parent, false});
      std::fflush(nullptr);
      ::_exit(status);
    }
    ::close(ready[0]);
    ::close(settled[1]);
    int reportFd = ready[1];
    const int status = server.run(reportingOn(reportFd, true), settled[0]);
    if (reportFd >= 0) ::close(reportFd);
    ::close(settled[0]);
    reap(child, std::chrono::seconds(60));
    return status;
  }

  if (child == 0) {
    ::close(ready[0]);
    ::close(settled[1]);
    // Until it serves, the daemon ends with the helper that waits for it
    // (killed, or interrupted at the terminal), so no half-started daemon is
    // left behind. SIGTERM: once the session's handlers are in, it unmounts.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(1);
    detachFromCaller(options.logFile);
    // The helper may be gone by the time the daemon reports.
    std::signal(SIGPIPE, SIG_IGN);
    int reportFd = ready[1];
    const int status = server.run(reportingOn(reportFd, false), settled[0]);
    if (reportFd >= 0) ::close(reportFd);
    std::fflush(nullptr);
    ::_exit(status);
  }
  ::close(ready[1]);
  ::close(settled[0]);
  const int status =
      settle(options, *bare, *names, ready[0], FileDescriptor(settled[1]), {child, true});
  ::close(ready[0]);
  return status;
}

}  // namespace varnel
