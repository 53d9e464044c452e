#include "platform/fskit/FusermountTool.h"

#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "Shared/Base/Error.h"
#include "Shared/Base/FileDescriptor.h"

extern char** environ;

namespace varnel {

namespace {

constexpr std::string_view kCommFdVariable = "_FUSE_COMMFD=";
constexpr const char* kInstalledTool = "/usr/bin/fusermount3";

// Starts fusermount3 with `arguments` and this process's environment plus
// `extra` ("" for none), handing it `inherited` (-1 for none), which is
// close-on-exec here and stays open in the tool. Throws when it cannot.
pid_t spawnTool(const std::vector<std::string>& arguments, const std::string& extra,
                int inherited) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>("fusermount3"));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (!std::string_view(*entry).starts_with(kCommFdVariable)) envp.push_back(*entry);
  }
  if (!extra.empty()) envp.push_back(const_cast<char*>(extra.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  if (const int code = ::posix_spawn_file_actions_init(&actions)) {
    throw PosixError(code, "cannot run fusermount3");
  }
  // Duplicated onto itself, a descriptor loses close-on-exec in the tool.
  int code =
      inherited >= 0 ? ::posix_spawn_file_actions_adddup2(&actions, inherited, inherited) : 0;
  pid_t pid = -1;
  // Where the system installs it first, as libfuse looks, then the PATH.
  if (code == 0) {
    code = ::posix_spawn(&pid, kInstalledTool, &actions, nullptr, argv.data(), envp.data());
  }
  if (code == ENOENT) {
    code = ::posix_spawnp(&pid, "fusermount3", &actions, nullptr, argv.data(), envp.data());
  }
  ::posix_spawn_file_actions_destroy(&actions);
  if (code != 0) throw PosixError(code, "cannot run fusermount3");
  return pid;
}

int waitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

// The descriptor the tool sends over `socket`, or -1 when it sent none.
int receiveDescriptor(int socket) {
  char byte = 0;
  iovec data{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t got;
  do {
    got = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return -1;
  const cmsghdr* header = CMSG_FIRSTHDR(&message);
  if (header == nullptr || header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS ||
      header->cmsg_len != CMSG_LEN(sizeof(int))) {
    return -1;
  }
  int descriptor = -1;
  std::memcpy(&descriptor, CMSG_DATA(header), sizeof descriptor);
  return descriptor;
}

}  // namespace

int FusermountTool::mount(const std::string& mountPoint, const std::string& options) {
  int sockets[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) {
    throw PosixError(errno, "cannot mount at " + mountPoint);
  }
  FileDescriptor ours(sockets[0]);
  FileDescriptor tools(sockets[1]);
  const pid_t tool =
      spawnTool({"-o", options, "--", mountPoint},
                std::string(kCommFdVariable) + std::to_string(tools.get()), tools.get());
  // Ours alone from here: the tool's end of the pair closing tells us it
  // is done, sent or not.
  tools.close();
  const int device = receiveDescriptor(ours.get());
  const int status = waitFor(tool);
  if (device < 0) {
    throw PosixError(
        EIO, "cannot mount at " + mountPoint + ": fusermount3 " +
                 (WIFEXITED(status) ? "ended with status " + std::to_string(WEXITSTATUS(status))
                                    : std::string("was stopped")));
  }
  return device;
}

void FusermountTool::unmount(const std::string& mountPoint, int device) {
  if (device >= 0) {
    pollfd connection{device, 0, 0};
    if (::poll(&connection, 1, 0) == 1 && (connection.revents & POLLERR) != 0) return;
  }
  // A failure leaves the mount until the user or the host detaches it.
  (void)detach(mountPoint, true);
}

int FusermountTool::detach(const std::string& mountPoint, bool lazy) {
  std::vector<std::string> arguments = {"-u", "-q"};
  if (lazy) arguments.emplace_back("-z");
  arguments.insert(arguments.end(), {"--", mountPoint});
  int status = -1;
  try {
    status = waitFor(spawnTool(arguments, "", -1));
  } catch (const PosixError&) {
    return ENOENT;
  }
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : EBUSY;
}

}  // namespace varnel
