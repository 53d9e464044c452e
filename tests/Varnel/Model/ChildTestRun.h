#pragma once

// This test program run again as a child process, for what is made once per
// process (the bundle information, the crash reporter): the child runs only
// the tests of `filter`, with `variables` ("NAME=value") set over the
// inherited environment. Its tests skip themselves unless a variable of the
// parent's says they run as a child.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace varnel::testing_support {

// The child's wait status; a child still running after `limit` is killed
// (watchdog), which fails the calling test only.
inline int runThisTestAsChild(const std::string& filter, std::vector<std::string> variables,
                              std::chrono::seconds limit = std::chrono::seconds(60)) {
  const std::size_t given = variables.size();
  for (char** e = environ; *e; ++e) {
    const std::string inherited = *e;
    const std::string name = inherited.substr(0, inherited.find('=') + 1);
    bool replaced = false;
    for (std::size_t i = 0; i < given; ++i) replaced = replaced || variables[i].starts_with(name);
    if (!replaced) variables.push_back(inherited);
  }
  std::vector<char*> envp;
  for (std::string& v : variables) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filterArgument = "--gtest_filter=" + filter;
  char* argv[] = {self.data(), filterArgument.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()) != 0) {
    ADD_FAILURE() << "cannot start the child";
    return -1;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      ADD_FAILURE() << "the child hung";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return status;
}

}  // namespace varnel::testing_support
