#include "platform/fskit/MountServer.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>
#include <tuple>

#include "Shared/Base/FileDescriptor.h"
#include "Shared/Base/Logger.h"
#include "Shared/Base/Mutex.h"
#include "Shared/Support/SyncPoint.h"
#include "platform/fskit/FSReplyWaiter.h"
#include "platform/fskit/FSUnaryFileSystem.h"
#include "platform/fskit/FuseSession.h"
#include "platform/fskit/KernelMountEntry.h"

namespace varnel {

namespace {

// The failure's own text when it has one (it says what is wrong: no sign-in,
// a container that is not writable), else the text of its code.
std::string failureText(const std::string& step, const FSError& error) {
  if (error.message().empty()) return MountServer::errorText(step, error.code());
  return step + ": " + error.message();
}

template <typename... Args>
FSError waitError(FSReplyWaiter<Args...>& waiter,
                  const std::optional<std::tuple<Args...>>& values) {
  if (!values) return FSError(waiter.errorCode() != 0 ? waiter.errorCode() : EIO);
  return std::get<sizeof...(Args) - 1>(*values);
}

// The signal that wakes the session loop's waiting thread after the loop
// was asked to end; it does nothing else.
constexpr int kWakeSignal = SIGUSR1;

void ignoreWakeSignal() {
  struct sigaction action {};
  action.sa_handler = [](int) {};
  ::sigemptyset(&action.sa_mask);
  ::sigaction(kWakeSignal, &action, nullptr);
}

// Ends the session from a watcher thread: asks the loop to end (`end`),
// then wakes the loop's waiting thread, which then sees it. A wake that
// lands just before that thread starts to wait is lost, so it is repeated
// until the session is over (`stop`).
void endSession(const std::function<void()>& end, pthread_t serving, const std::stop_token& stop) {
  end();
  Mutex mu;
  CondVar stopped;
  MutexLock lock(mu);
  while (!stop.stop_requested()) {
    ::pthread_kill(serving, kWakeSignal);
    stopped.waitUntil(mu, std::chrono::steady_clock::now() + std::chrono::milliseconds(200), stop);
  }
}

// Until the other half says the bring-in is settled, its end ends the
// session. Looks again at `stop` a few times a second.
void watchSettled(int settled, FuseSession& session, pthread_t serving,
                  const std::stop_token& stop) {
  std::string said;
  while (!stop.stop_requested()) {
    pollfd polled{settled, POLLIN, 0};
    const int ready = ::poll(&polled, 1, 200);
    if (ready <= 0) continue;
    char chunk[16];
    const ssize_t n = ::read(settled, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) {
      said.append(chunk, static_cast<std::size_t>(n));
      if (said == MountServer::kSettledMessage) return;
      continue;
    }
    MountServer::logger().notice("mount_helper_bring_in_abandoned", {});
    endSession([&session] { session.exit(); }, serving, stop);
    return;
  }
}

// How often the mount table is read without a wake from it: a wake that
// never came only delays the end of a mount that is gone.
constexpr auto kMountTableFallbackLook = std::chrono::seconds(5);

// Once the session's kernel mount is gone from this process's mount
// namespace, however it went (fusermount3 -u, a lazy detach, an eject),
// the session ends. A copy of the mount in another namespace (a container
// or a sandbox made while it was mounted) keeps the kernel's connection
// alive, so nothing else would end it: the daemon would go on serving and
// syncing a Drive that is off, and hold its lock against the next mount.
// The table wakes a poll with POLLPRI at every change of the namespace's
// mounts. Looks again at `stop` a few times a second.
void watchMount(FuseSession& session, pthread_t serving, const std::stop_token& stop) {
  // Without either, the session ends only when the last copy of the mount
  // goes, or at a signal.
  const std::optional<KernelMountEntry>& mount = session.kernelMount();
  if (!mount) {
    MountServer::logger().notice("mount_helper_mount_not_watched",
                                 {LogField::pub("reason", "not in the mount table")});
    return;
  }
  const FileDescriptor table(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
  if (table.get() < 0) {
    MountServer::logger().notice("mount_helper_mount_not_watched", {LogField::num("errno", errno)});
    return;
  }
  // The first look also covers a mount gone before the table was opened.
  auto lookedAt = std::chrono::steady_clock::time_point{};
  while (!stop.stop_requested()) {
    pollfd polled{table.get(), POLLPRI, 0};
    const int ready = ::poll(&polled, 1, 200);
    const auto now = std::chrono::steady_clock::now();
    if (ready <= 0 && now - lookedAt < kMountTableFallbackLook) continue;
    lookedAt = now;
    const std::optional<std::string> text = KernelMountEntry::readTable(table.get());
    if (!text || mount->listedIn(*text)) continue;
    MountServer::logger().notice("mount_helper_mount_gone", {});
    TEST_SYNC_POINT("MountServer::MountGone");
    endSession([&session] { session.exitUnmounted(); }, serving, stop);
    return;
  }
}

}  // namespace

std::string MountServer::errorText(const std::string& step, int code) {
  return step + ": " + std::strerror(code != 0 ? code : EIO);
}

const Logger& MountServer::logger() {
  static const Logger logger("mounthelper");
  return logger;
}

int MountServer::exitStatus(int code) { return code > 0 && code < 256 ? code : 1; }

MountServer::MountServer(const MountHelperOptions& options, const FileSystemFactory& makeFileSystem,
                         BareMountPoint& bare, const IncomingNames& names)
    : options_(options), makeFileSystem_(makeFileSystem), bare_(bare), names_(names) {}

int MountServer::run(const Report& report, int settled) {
  // A failure goes to the log too: once the daemon runs detached, the log is
  // where a user looks for why a Drive did not come up. The paths stay out
  // of it.
  const auto fail = [&](const std::string& step, const FSError& error, const std::string& shown) {
    MountServer::logger().error("mount_helper_failed",
                                {LogField::pub("step", step), LogField::num("errno", error.code()),
                                 LogField::pub("error", failureText(step, error))});
    const int code = error.code() != 0 ? error.code() : EIO;
    report(shown, code);
    return exitStatus(code);
  };
  std::unique_ptr<FSUnaryFileSystem> fileSystem;
  try {
    fileSystem = makeFileSystem_();
  } catch (...) {
    const FSError error(std::current_exception());
    return fail("start", error, failureText("cannot start the file system", error));
  }
  auto resource = std::make_shared<FSPathURLResource>(options_.resourcePath);

  FSReplyWaiter<std::optional<FSProbeResult>, FSError> probed;
  fileSystem->probeResource(resource, probed.handler());
  auto probe = probed.wait();
  if (const FSError error = waitError(probed, probe)) {
    return fail("probe", error, failureText("cannot use " + options_.resourcePath, error));
  }
  const auto& probeResult = std::get<0>(*probe);
  if (!probeResult || probeResult->result == FSMatchResult::notRecognized) {
    return fail("probe", FSError(ENODEV), errorText("cannot use " + options_.resourcePath, ENODEV));
  }

  FSReplyWaiter<std::shared_ptr<FSVolume>, FSError> loaded;
  fileSystem->loadResource(resource, {}, loaded.handler());
  auto load = loaded.wait();
  if (const FSError error = waitError(loaded, load); error || !std::get<0>(*load)) {
    const FSError shown = error ? error : FSError(EIO);
    return fail("load", shown, failureText("cannot load " + options_.resourcePath, shown));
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
    const int status = fail("activate", shown, failureText("cannot activate the volume", shown));
    unload();
    return status;
  }
  std::shared_ptr<FSItem> root = std::get<0>(*activation);

  FSReplyWaiter<FSError> mounted;
  volume->mount({"-o", names_.mountOption()}, mounted.handler());
  auto mounting = mounted.wait();
  if (const FSError error = waitError(mounted, mounting)) {
    // A volume served by another process says which (EEXIST): the host
    // application keeps the system mount tool's words, "Final mount step
    // ended with error", for a folder something is mounted on.
    const int status = fail("mount", error, failureText("cannot mount the volume", error));
    deactivate();
    unload();
    return status;
  }

  FuseSession session(volume, root, options_.session);
  // From here on the daemon outlives the helper that waits for it: a
  // signal for the helper's death must not end it while its folder is
  // writable for the mount. A helper that died meanwhile is noticed below,
  // by the end of `settled`.
  ::prctl(PR_SET_PDEATHSIG, 0);
  try {
    bare_.mountWhileWritable([&] { session.mount(options_.mountPoint); });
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
  session.installSignalHandlers();
  if (!options_.pidFile.empty()) {
    const std::string pid = std::to_string(::getpid()) + "\n";
    const int fd = ::open(options_.pidFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
      // A few bytes into a new file: written whole, or not at all.
      [[maybe_unused]] const ssize_t written = ::write(fd, pid.data(), pid.size());
      ::close(fd);
    }
  }
  ignoreWakeSignal();
  report({}, 0);
  int result = 0;
  {
    const pthread_t serving = ::pthread_self();
    const std::jthread watcher([&session, settled, serving](const std::stop_token& stop) {
      watchSettled(settled, session, serving, stop);
    });
    const std::jthread mountWatcher(
        [&session, serving](const std::stop_token& stop) { watchMount(session, serving, stop); });
    result = session.run();
  }
  deactivate();
  unload();
  // Whatever ended the session, nothing is mounted on the folder now.
  bare_.restoreMode();
  return result == 0 ? 0 : 1;
}

}  // namespace varnel
