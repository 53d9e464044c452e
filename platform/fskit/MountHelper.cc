#include "platform/fskit/MountHelper.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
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

// The resource and the mount point are checked before anything starts: a
// FIFO would block the daemon's read forever, a regular file as the mount
// point would be mounted on.
std::optional<std::string> refusedLocalInput(const MountHelperOptions& options) {
  struct stat st {};
  if (::stat(options.resourcePath.c_str(), &st) != 0) {
    return errorText("cannot use " + options.resourcePath, errno);
  }
  if (!S_ISREG(st.st_mode)) return "cannot use " + options.resourcePath + ": not a regular file";
  if (::stat(options.mountPoint.c_str(), &st) != 0) {
    return errorText("cannot mount on " + options.mountPoint, errno);
  }
  if (!S_ISDIR(st.st_mode)) return "cannot mount on " + options.mountPoint + ": not a folder";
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

// Everything the daemon does. `report` is called once: with an empty text
// once the volume is mounted and served, or with the error text.
int serve(const MountHelperOptions& options, const FileSystemFactory& makeFileSystem,
          const std::function<void(const std::string&)>& report) {
  // A failure goes to the log too: once the daemon runs detached, the log is
  // where a user looks for why a Drive did not come up. The paths stay out
  // of it.
  const auto fail = [&](const std::string& step, const FSError& error, const std::string& shown) {
    mountHelperLogger().error("mount_helper_failed",
                              {LogField::pub("step", step), LogField::num("errno", error.code()),
                               LogField::pub("error", errorText(step, error))});
    report(shown);
  };
  std::unique_ptr<FSUnaryFileSystem> fileSystem;
  try {
    fileSystem = makeFileSystem();
  } catch (...) {
    const FSError error(std::current_exception());
    fail("start", error, errorText("cannot start the file system", error));
    return 1;
  }
  auto resource = std::make_shared<FSPathURLResource>(options.resourcePath);

  FSReplyWaiter<std::optional<FSProbeResult>, FSError> probed;
  fileSystem->probeResource(resource, probed.handler());
  auto probe = probed.wait();
  if (const FSError error = waitError(probed, probe)) {
    fail("probe", error, errorText("cannot use " + options.resourcePath, error));
    return 1;
  }
  const auto& probeResult = std::get<0>(*probe);
  if (!probeResult || probeResult->result == FSMatchResult::notRecognized) {
    fail("probe", FSError(ENODEV), errorText("cannot use " + options.resourcePath, ENODEV));
    return 1;
  }

  FSReplyWaiter<std::shared_ptr<FSVolume>, FSError> loaded;
  fileSystem->loadResource(resource, {}, loaded.handler());
  auto load = loaded.wait();
  if (const FSError error = waitError(loaded, load); error || !std::get<0>(*load)) {
    const FSError shown = error ? error : FSError(EIO);
    fail("load", shown, errorText("cannot load " + options.resourcePath, shown));
    return 1;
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
    fail("activate", shown, errorText("cannot activate the volume", shown));
    unload();
    return 1;
  }
  std::shared_ptr<FSItem> root = std::get<0>(*activation);

  FSReplyWaiter<FSError> mounted;
  volume->mount({}, mounted.handler());
  auto mounting = mounted.wait();
  if (const FSError error = waitError(mounted, mounting)) {
    // A volume served by another process: the system mount tool's words,
    // which the host application looks for.
    fail("mount", error,
         error.code() == EEXIST ? errorText("Final mount step ended with error", EEXIST)
                                : errorText("cannot mount the volume", error));
    deactivate();
    unload();
    return 1;
  }

  FuseSession session(volume, root, options.session);
  try {
    BareMountPoint bare(options.mountPoint);
    bare.requireEmpty();
    bare.mountWhileWritable([&] { session.mount(options.mountPoint); });
    // While the folder was writable for the mount, a program of its user
    // may have saved a file into it: the mount would hide it.
    try {
      bare.requireEmpty();
    } catch (...) {
      session.unmount();
      throw;
    }
  } catch (...) {
    const FSError error(std::current_exception());
    // Its text names the mount point: the log gets the code alone.
    fail("kernel_mount", FSError(error.code()), error.message());
    FSReplyWaiter<> unmounted;
    volume->unmount(unmounted.handler());
    unmounted.wait();
    deactivate();
    unload();
    return 1;
  }
  session.installSignalHandlers();
  if (!options.pidFile.empty()) {
    const std::string pid = std::to_string(::getpid()) + "\n";
    const int fd = ::open(options.pidFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
      writeAll(fd, pid);
      ::close(fd);
    }
  }
  report({});
  const int result = session.run();
  deactivate();
  unload();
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
  if (std::optional<std::string> refusal = refusedLocalInput(options)) {
    std::fprintf(stderr, "%s\n", refusal->c_str());
    return 1;
  }
  if (options.foreground) {
    return serve(options, makeFileSystem, [](const std::string& error) {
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
    const int status = serve(options, makeFileSystem, [&reportFd](const std::string& error) {
      if (reportFd < 0) return;
      if (error.empty()) ::prctl(PR_SET_PDEATHSIG, 0);
      writeAll(reportFd, error.empty() ? std::string(kReadyMessage) : "error:" + error);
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
  std::string text = message.starts_with("error:")
                         ? message.substr(6)
                         : std::string("the mount helper ended before the mount was made");
  std::fprintf(stderr, "%s\n", text.c_str());
  return 1;
}

}  // namespace varnel
