#include "Varnel/Model/SystemTool.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>

#include "Shared/Base/FileDescriptor.h"
#include "Shared/Support/Text.h"

extern char** environ;

namespace varnel {
namespace {

using Clock = std::chrono::steady_clock;

class SpawnActions {
 public:
  SpawnActions() { ::posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// A group of its own, so a time-out ends whatever the tool started in it
// too (a mount helper's daemon leaves it by starting a session).
class OwnProcessGroup {
 public:
  OwnProcessGroup() {
    ::posix_spawnattr_init(&attributes_);
    ::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETPGROUP);
    ::posix_spawnattr_setpgroup(&attributes_, 0);
  }
  ~OwnProcessGroup() { ::posix_spawnattr_destroy(&attributes_); }
  OwnProcessGroup(const OwnProcessGroup&) = delete;
  OwnProcessGroup& operator=(const OwnProcessGroup&) = delete;
  const posix_spawnattr_t* get() const { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

// Appends what the pipe holds now; false at its end (or an error).
bool readAvailable(int fd, std::string& into) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      into.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

int waitForExit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return WTERMSIG(status);
  return -1;
}

bool hasExited(pid_t pid, int pidfd, const pollfd& polled) {
  if (pidfd >= 0) return (polled.revents & POLLIN) != 0;
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

// How long a poll may wait: until the deadline, and without a process
// descriptor (an old kernel) no more than 50 ms, so the exit is looked for
// that often.
int pollWait(Clock::time_point deadline, bool hasProcessDescriptor) {
  auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  if (!hasProcessDescriptor) wait = std::min(wait, std::chrono::milliseconds(50));
  return static_cast<int>(std::clamp<std::int64_t>(wait.count(), 0, 1'000'000));
}

// Reads the tool's standard error until the tool has exited, into
// `output`; false when `deadline` came first (the tool still runs). The
// tool's end, not the pipe's, decides: a daemon the tool left behind may
// hold the pipe open for as long as it runs.
bool drainUntilExit(int readEnd, pid_t pid, Clock::time_point deadline, std::string& output) {
  ::fcntl(readEnd, F_SETFL, ::fcntl(readEnd, F_GETFL) | O_NONBLOCK);
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  const FileDescriptor pidHandle(pidfd);
  bool pipeOpen = true;
  for (;;) {
    pollfd fds[2] = {{pipeOpen ? readEnd : -1, POLLIN, 0}, {pidfd, POLLIN, 0}};
    const int ready = ::poll(fds, 2, pollWait(deadline, pidfd >= 0));
    if (ready < 0 && errno != EINTR) break;
    if (ready > 0 && pipeOpen && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      pipeOpen = readAvailable(readEnd, output);
    }
    if (hasExited(pid, pidfd, fds[1])) break;
    if (Clock::now() >= deadline) return false;
  }
  // What the tool wrote before it exited is all in the pipe by now.
  if (pipeOpen) readAvailable(readEnd, output);
  return true;
}

std::string durationText(std::chrono::milliseconds timeout) {
  if (timeout.count() % 1000 == 0) {
    const auto seconds = timeout.count() / 1000;
    return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
  }
  return std::to_string(timeout.count()) + " milliseconds";
}

}  // namespace

SystemToolTimeout::SystemToolTimeout(const std::string& tool, std::chrono::milliseconds timeout)
    : SystemToolError(ETIMEDOUT, std::filesystem::path(tool).filename().string() +
                                     " did not finish within " + durationText(timeout) +
                                     ", so it was stopped.") {}

void runSystemTool(const std::string& tool, const std::vector<std::string>& arguments,
                   std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) throw PosixError(errno, "pipe");
  FileDescriptor readEnd(ends[0]);
  FileDescriptor writeEnd(ends[1]);

  SpawnActions actions;
  ::posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_adddup2(actions.get(), writeEnd.get(), STDERR_FILENO);
  const OwnProcessGroup group;

  std::vector<std::string> argvStrings;
  argvStrings.reserve(arguments.size() + 1);
  argvStrings.push_back(tool);
  argvStrings.insert(argvStrings.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  argv.reserve(argvStrings.size() + 1);
  for (std::string& s : argvStrings) argv.push_back(s.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  // glibc reports a failed exec here, so a path that is no executable is
  // the launch error, never a "Mount" error.
  const int started =
      ::posix_spawn(&pid, tool.c_str(), actions.get(), group.get(), argv.data(), environ);
  if (started != 0) throw PosixError(started, "cannot start " + tool);
  writeEnd.close();

  std::string errorOutput;
  if (!drainUntilExit(readEnd.get(), pid, deadline, errorOutput)) {
    // The group is the tool's own pid: nothing else is ever signalled.
    ::kill(-pid, SIGKILL);
    waitForExit(pid);
    throw SystemToolTimeout(tool, timeout);
  }
  const int status = waitForExit(pid);
  if (status == 0) return;
  if (!text::isValidUTF8(errorOutput)) errorOutput = "Mount command failed.";
  throw SystemToolError(status, std::move(errorOutput));
}

std::future<void> runSystemToolDetached(std::string tool, std::vector<std::string> arguments,
                                        std::chrono::milliseconds timeout) {
  return runDetached<void>([tool = std::move(tool), arguments = std::move(arguments), timeout] {
    runSystemTool(tool, arguments, timeout);
  });
}

}  // namespace varnel
