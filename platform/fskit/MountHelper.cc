#include "platform/fskit/MountHelper.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>
#include <tuple>

#include "Shared/Base/Error.h"
#include "Shared/Base/Logger.h"
#include "platform/fskit/BareMountPoint.h"
#include "platform/fskit/FSReplyWaiter.h"

namespace varnel {

namespace {

constexpr char kReadyMessage[] = "ready";

std::string errorText(const std::string& step, int code) {
  return step + ": " + std::strerror(code != 0 ? code : EIO);
}

// The failure's own text when it has one (it says what is wrong: no sign-in,
// a container that is not writable), else the text of its code.
std::string errorText(const std::string& step, const FSError& error) {
  if (error.message().empty()) return errorText(step, error.code());
  return step + ": " + error.message();
}

const Logger& mountHelperLogger() {
  static const Logger logger("mounthelper");
  return logger;
}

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
    return Refusal{code, errorText("cannot use " + options.resourcePath, code)};
  }
  if (!S_ISREG(st.st_mode)) {
    return Refusal{EINVAL, "cannot use " + options.resourcePath + ": not a regular file"};
  }
  if (::stat(options.mountPoint.c_str(), &st) != 0) {
    const int code = errno;
    return Refusal{code, errorText("cannot mount on " + options.mountPoint, code)};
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

template <typename... Args>
FSError waitError(FSReplyWaiter<Args...>& waiter,
                  const std::optional<std::tuple<Args...>>& values) {
  if (!values) return FSError(waiter.errorCode() != 0 ? waiter.errorCode() : EIO);
  return std::get<sizeof...(Args) - 1>(*values);
}

// The helper's exit status for a failure with `code`: the errno itself,
// so that whoever ran the helper can tell the failure by it as well as by
// the text; 1 for a failure without one.
int exitStatus(int code) { return code > 0 && code < 256 ? code : 1; }

// The signal that wakes the session loop's waiting thread after the loop
// was asked to end; it does nothing else.
constexpr int kWakeSignal = SIGUSR1;

void ignoreWakeSignal() {
  struct sigaction action {};
  action.sa_handler = [](int) {};
  ::sigemptyset(&action.sa_mask);
  ::sigaction(kWakeSignal, &action, nullptr);
}

// Everything the daemon does; returns the exit status. `report` is called
// once: with an empty text once the volume is mounted and served, or with
// the error text and its code.
int serve(const MountHelperOptions& options, const FileSystemFactory& makeFileSystem,
          const std::function<void(const std::string&, int)>& report) {
  // A failure goes to the log too: once the daemon runs detached, the log is
  // where a user looks for why a Drive did not come up. The paths stay out
  // of it.
  const auto fail = [&](const std::string& step, const FSError& error, const std::string& shown) {
    mountHelperLogger().error("mount_helper_failed",
                              {LogField::pub("step", step), LogField::num("errno", error.code()),
                               LogField::pub("error", errorText(step, error))});
    const int code = error.code() != 0 ? error.code() : EIO;
    report(shown, code);
    return exitStatus(code);
  };
  std::unique_ptr<FSUnaryFileSystem> fileSystem;
  try {
    fileSystem = makeFileSystem();
  } catch (...) {
    const FSError error(std::current_exception());
    return fail("start", error, errorText("cannot start the file system", error));
  }
  auto resource = std::make_shared<FSPathURLResource>(options.resourcePath);

  FSReplyWaiter<std::optional<FSProbeResult>, FSError> probed;
  fileSystem->probeResource(resource, probed.handler());
  auto probe = probed.wait();
  if (const FSError error = waitError(probed, probe)) {
    return fail("probe", error, errorText("cannot use " + options.resourcePath, error));
  }
  const auto& probeResult = std::get<0>(*probe);
  if (!probeResult || probeResult->result == FSMatchResult::notRecognized) {
    return fail("probe", FSError(ENODEV), errorText("cannot use " + options.resourcePath, ENODEV));
  }

  FSReplyWaiter<std::shared_ptr<FSVolume>, FSError> loaded;
  fileSystem->loadResource(resource, {}, loaded.handler());
  auto load = loaded.wait();
  if (const FSError error = waitError(loaded, load); error || !std::get<0>(*load)) {
    const FSError shown = error ? error : FSError(EIO);
    return fail("load", shown, errorText("cannot load " + options.resourcePath, shown));
  }
  std::shared_ptr<FSVolume> volume = std::get<0>(*load);

  const auto unload = [&] {
    FSReplyWaiter<FSError> unloaded;
    fileSystem->unloadResource(resource, {}, unloaded.handler());
    unloaded.wait();
  };
  const auto deactivate = [&] {
    FSReplyWaiter<FSError> deactivated;
    volume->deactivate({}, deactivated.handler());
    deactivated.wait();
  };

  FSReplyWaiter<std::shared_ptr<FSItem>, FSError> activated;
  volume->activate({}, activated.handler());
  auto activation = activated.wait();
  if (const FSError error = waitError(activated, activation); error || !std::get<0>(*activation)) {
    const FSError shown = error ? error : FSError(EIO);
    const int status = fail("activate", shown, errorText("cannot activate the volume", shown));
    unload();
    return status;
  }
  std::shared_ptr<FSItem> root = std::get<0>(*activation);

  FSReplyWaiter<FSError> mounted;
  volume->mount({}, mounted.handler());
  auto mounting = mounted.wait();
  if (const FSError error = waitError(mounted, mounting)) {
    // A volume served by another process: the system mount tool's words,
    // which the host application looks for.
    const int status =
        fail("mount", error,
             error.code() == EEXIST ? errorText("Final mount step ended with error", EEXIST)
                                    : errorText("cannot mount the volume", error));
    deactivate();
    unload();
    return status;
  }

  FuseSession session(volume, root, options.session);
  std::optional<BareMountPoint> bare;
  try {
    bare.emplace(options.mountPoint);
    bare->requireEmpty();
    bare->mountWhileWritable([&] { session.mount(options.mountPoint); });
  } catch (...) {
    const FSError error(std::current_exception());
    // Its text names the mount point: the log gets the code alone.
    const int status = fail("kernel_mount", FSError(error.code()), error.message());
    FSReplyWaiter<> unmounted;
    volume->unmount(unmounted.handler());
    unmounted.wait();
    deactivate();
    unload();
    return status;
  }
  // Mounted: from here on the daemon outlives the helper that waits for it.
  ::prctl(PR_SET_PDEATHSIG, 0);
  session.installSignalHandlers();
  if (!options.pidFile.empty()) {
    const std::string pid = std::to_string(::getpid()) + "\n";
    const int fd = ::open(options.pidFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
      writeAll(fd, pid);
      ::close(fd);
    }
  }

  // While the folder was writable for the mount, a program of its user may
  // have saved a file into it, which the mount now hides. It is brought
  // into the volume through the mount, so by a thread of its own while the
  // session serves; the mount is reported once that is done. What cannot
  // be brought in ends the session, so that it is in sight again.
  int failedStatus = 0;
  std::jthread bringer;
  bool beneath = true;
  try {
    beneath = bare->holdsAnything();
  } catch (...) {
    // bringInto() lists it again and says why.
  }
  if (!beneath) {
    report({}, 0);
  } else {
    ignoreWakeSignal();
    const pthread_t serving = ::pthread_self();
    bringer = std::jthread([&, serving] {
      try {
        bare->bringInto(options.mountPoint, options.conflictedName);
        mountHelperLogger().notice("mount_helper_brought_in", {});
        report({}, 0);
      } catch (...) {
        const FSError error(std::current_exception());
        failedStatus = fail("bring_in", FSError(error.code()), error.message());
        session.exit();
        // Wakes the loop's waiting thread, which then sees the exit.
        ::pthread_kill(serving, kWakeSignal);
      }
    });
  }
  const int result = session.run();
  if (bringer.joinable()) bringer.join();
  deactivate();
  unload();
  if (failedStatus != 0) return failedStatus;
  return result == 0 ? 0 : 1;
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
    return exitStatus(refusal->code);
  }
  if (options.foreground) {
    return serve(options, makeFileSystem, [](const std::string& error, int) {
      if (!error.empty()) std::fprintf(stderr, "%s\n", error.c_str());
    });
  }

  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    std::fprintf(stderr, "%s\n", errorText("cannot start the mount helper", errno).c_str());
    return 1;
  }
  std::fflush(nullptr);
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) {
    std::fprintf(stderr, "%s\n", errorText("cannot start the mount helper", errno).c_str());
    return 1;
  }

  if (child == 0) {
    ::close(pipeFds[0]);
    // Until it reports, the daemon ends with the helper that waits for it
    // (killed, or interrupted at the terminal), so no half-started daemon is
    // left behind. SIGTERM: once the session's handlers are in, it unmounts.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(1);
    // Out of the caller's session, so its terminal's signals are not ours.
    ::setsid();
    if (::chdir("/") != 0) {
      // Staying in the caller's folder only keeps it busy.
    }
    redirectStandardStreams(options.logFile);
    int reportFd = pipeFds[1];
    const int status =
        serve(options, makeFileSystem, [&reportFd](const std::string& error, int code) {
          if (reportFd < 0) return;
          if (error.empty()) ::prctl(PR_SET_PDEATHSIG, 0);
          writeAll(reportFd, error.empty() ? std::string(kReadyMessage)
                                           : "error:" + std::to_string(code) + ":" + error);
          ::close(reportFd);
          reportFd = -1;
        });
    if (reportFd >= 0) ::close(reportFd);
    std::fflush(nullptr);
    ::_exit(status);
  }

  ::close(pipeFds[1]);
  const std::string message = readAll(pipeFds[0]);
  ::close(pipeFds[0]);
  if (message == kReadyMessage) return 0;

  // The daemon failed before serving; it is exiting (or gone): reap it.
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // "error:<code>:<text>"
  std::string text = "the mount helper ended before the mount was made";
  int code = 0;
  if (message.starts_with("error:")) {
    const std::size_t colon = message.find(':', 6);
    if (colon != std::string::npos) {
      code = std::atoi(message.substr(6, colon - 6).c_str());
      text = message.substr(colon + 1);
    }
  }
  std::fprintf(stderr, "%s\n", text.c_str());
  return exitStatus(code);
}

}  // namespace varnel
