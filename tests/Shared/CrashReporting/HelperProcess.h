#pragma once

// A child process for tests: its arguments and environment given in full,
// stdin, stdout and stderr on pipes, and a watchdog on every wait, so a hung
// child fails its test instead of hanging it. The destructor kills a child
// that still runs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace varnel::testing_support {

struct HelperRun {
  int status = -1;
  std::string out;
  std::string err;

  bool exitedOK() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }
  bool killedBy(int sig) const { return WIFSIGNALED(status) && WTERMSIG(status) == sig; }
};

class HelperProcess {
 public:
  HelperProcess(std::vector<std::string> args, std::vector<std::string> env) {
    std::vector<char*> argv, envp;
    for (std::string& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (std::string& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
        ::pipe2(err, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe: " << errno;
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls between fork and exec: the test
      // process has threads.
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      ::dup2(err[1], STDERR_FILENO);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    input_ = in[1];
    fds_[0] = out[0];
    fds_[1] = err[0];
  }

  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  ~HelperProcess() {
    if (pid_ > 0 && !waited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    closeInput();
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }

  void send(std::string_view text) {
    ASSERT_EQ(::write(input_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  void closeInput() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
  }

  // Reads output until stdout holds `text`; false at the deadline or EOF.
  bool waitForOutput(std::string_view text, std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (run_.out.find(text) == std::string::npos) {
      if (!pump(deadline)) return false;
    }
    return true;
  }

  // Reads all output and reaps the child; kills it at the deadline.
  HelperRun finish(std::chrono::seconds timeout = std::chrono::seconds(90)) {
    closeInput();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (pump(deadline)) {
    }
    if (fds_[0] >= 0 || fds_[1] >= 0) {
      ADD_FAILURE() << "helper hung; killed";
      ::kill(pid_, SIGKILL);
    }
    ::waitpid(pid_, &run_.status, 0);
    waited_ = true;
    return run_;
  }

 private:
  // One round of reading; false once both pipes are at EOF or time is up.
  bool pump(std::chrono::steady_clock::time_point deadline) {
    if (fds_[0] < 0 && fds_[1] < 0) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p[2] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}};
    if (::poll(p, 2, static_cast<int>(left.count())) < 0) return errno == EINTR;
    std::string* sinks[2] = {&run_.out, &run_.err};
    for (int i = 0; i < 2; ++i) {
      if (fds_[i] < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t n = ::read(fds_[i], buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds_[i]);
        fds_[i] = -1;
      }
    }
    return true;
  }

  pid_t pid_ = -1;
  bool waited_ = false;
  int input_ = -1;
  int fds_[2] = {-1, -1};
  HelperRun run_;
};

}  // namespace varnel::testing_support
