// Running a tool with an argument vector: the "Mount" error of a failed
// run, the launch error, and pipes that never block a tool that writes a
// lot or a daemon that keeps its standard error.
#include "Varnel/Model/SystemTool.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "Shared/Base/FileUtil.h"
#include "tests/Shared/Replica/ReplicaTestSupport.h"

namespace varnel {
namespace {

// Runs a shell script as the tool (the script is the test's, the runner
// never uses a shell itself); the error it threw, if any.
std::exception_ptr runScript(const std::string& script, std::vector<std::string> extra = {}) {
  std::vector<std::string> arguments = {"-c", script, "sh"};
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  try {
    runSystemTool("/bin/sh", arguments);
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

TEST(SystemTool, OutcomesOfARun) {
  struct Case {
    const char* what;
    std::string script;
    bool fails;
    int code;
    std::string description;
  };
  const Case cases[] = {
      {"a line on standard error, line break kept", "echo 'mount: no such Drive' >&2; exit 1", true,
       1, "mount: no such Drive\n"},
      {"nothing on standard error", "exit 32", true, 32, ""},
      {"bytes that are not UTF-8", "printf 'bad \\377 byte' >&2; exit 2", true, 2,
       "Mount command failed."},
      {"status 0 with error output succeeds", "echo 'just a warning' >&2; exit 0", false, 0, ""},
      {"a signal ends the tool", "echo 'going' >&2; kill -TERM $$", true, SIGTERM, "going\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::exception_ptr error = runScript(c.script);
    ASSERT_EQ(error != nullptr, c.fails);
    if (!c.fails) continue;
    try {
      std::rethrow_exception(error);
    } catch (const SystemToolError& e) {
      EXPECT_EQ(e.errorDomain(), "Mount");
      EXPECT_EQ(e.errorCode(), c.code);
      EXPECT_EQ(e.description(), c.description);
    } catch (...) {
      ADD_FAILURE() << "not the Mount error";
    }
  }
}

TEST(SystemTool, ArgumentsReachTheToolVerbatim) {
  const std::exception_ptr error =
      runScript("printf '%s|' \"$@\" >&2; exit 1", {"a b", "$HOME", "x;y", "'q'", ""});
  ASSERT_TRUE(error);
  try {
    std::rethrow_exception(error);
  } catch (const SystemToolError& e) {
    EXPECT_EQ(e.description(), "a b|$HOME|x;y|'q'||");
  }
}

TEST(SystemTool, AToolThatCannotStartGivesTheLaunchError) {
  testing_support::TempDir dir;
  const std::string notExecutable = (dir.path() / "tool").string();
  writeFileAtomically(notExecutable, "#!/bin/sh\nexit 0\n", 0644);
  struct Case {
    std::string path;
    int errnoValue;
  };
  for (const Case& c : {Case{(dir.path() / "missing").string(), ENOENT},
                        Case{notExecutable, EACCES}, Case{dir.path().string(), EACCES}}) {
    SCOPED_TRACE(c.path);
    try {
      runSystemTool(c.path, {});
      ADD_FAILURE() << "started";
    } catch (const PosixError& e) {
      EXPECT_EQ(e.posixCode(), c.errnoValue);
    }
  }
}

// Far more than a pipe holds, on both streams: the tool finishes and every
// byte of its error output arrives.
TEST(SystemTool, AToolWritingMebibytesToBothStreamsNeverBlocks) {
  const std::exception_ptr error = runScript(
      "head -c 8388608 /dev/zero | tr '\\000' e >&2; head -c 8388608 /dev/zero; "
      "head -c 8388608 /dev/zero | tr '\\000' f >&2; exit 3");
  ASSERT_TRUE(error);
  try {
    std::rethrow_exception(error);
  } catch (const SystemToolError& e) {
    EXPECT_EQ(e.errorCode(), 3);
    const std::string text = e.description();
    ASSERT_EQ(text.size(), 2u * 8388608);
    EXPECT_EQ(text.find_first_not_of('e'), 8388608u);
    EXPECT_EQ(text.find_first_not_of('f', 8388608), std::string::npos);
  }
}

// A tool that leaves a daemon behind with its standard error open (as a
// mount helper that forgot to close it would): the run ends with the tool.
TEST(SystemTool, ADaemonHoldingTheErrorPipeDoesNotHoldTheRun) {
  testing_support::TempDir dir;
  const std::string pidFile = (dir.path() / "daemon.pid").string();
  const std::exception_ptr error =
      runScript("sleep 300 & echo $! > \"$1\"; echo 'left a daemon' >&2; exit 4", {pidFile});
  std::ifstream in(pidFile);
  pid_t daemon = 0;
  in >> daemon;
  if (daemon > 0) ::kill(daemon, SIGKILL);
  ASSERT_TRUE(error);
  try {
    std::rethrow_exception(error);
  } catch (const SystemToolError& e) {
    EXPECT_EQ(e.errorCode(), 4);
    EXPECT_EQ(e.description(), "left a daemon\n");
  }
}

TEST(SystemTool, DetachedRunsAreAwaitedThroughTheirFutures) {
  std::vector<std::future<void>> runs;
  for (int i = 0; i < 6; ++i) {
    runs.push_back(runSystemToolDetached(
        "/bin/sh", {"-c", "echo \"run $1\" >&2; exit $(( $1 % 2 ))", "sh", std::to_string(i)}));
  }
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    if (i % 2 == 0) {
      EXPECT_NO_THROW(runs[static_cast<std::size_t>(i)].get());
      continue;
    }
    try {
      runs[static_cast<std::size_t>(i)].get();
      ADD_FAILURE() << "succeeded";
    } catch (const SystemToolError& e) {
      EXPECT_EQ(e.description(), "run " + std::to_string(i) + "\n");
    }
  }
  EXPECT_THROW(runSystemToolDetached("/nonexistent/tool", {}).get(), PosixError);
}

// A tool that never ends is killed at its time-out, with whatever it
// started in its process group; what left the group (a daemon that started
// a session of its own, as the mount helper's does) is not the run's to end.
TEST(SystemTool, AToolPastItsTimeOutIsKilledWithWhatItStartedInItsGroup) {
  testing_support::TempDir dir;
  const std::string pids = (dir.path() / "pids").string();
  struct Case {
    const char* what;
    std::string script;
    bool childSurvives;
  };
  const Case cases[] = {
      {"a tool that waits for ever", "echo $$ > \"$1\"; while :; do sleep 1; done", false},
      {"a tool waiting for a child of its group",
       "echo $$ > \"$1\"; sleep 300 & echo $! >> \"$1\"; wait", false},
      {"a tool whose child left for a session of its own",
       "echo $$ > \"$1\"; setsid sleep 300 & echo $! >> \"$1\"; wait", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::future<void> run = runSystemToolDetached("/bin/sh", {"-c", c.script, "sh", pids},
                                                  std::chrono::milliseconds(300));
    // Far beyond the time-out: a run that ignores it fails here rather than
    // hanging the suite.
    ASSERT_EQ(run.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "the run did not end";
    try {
      run.get();
      ADD_FAILURE() << "succeeded";
    } catch (const SystemToolTimeout& e) {
      EXPECT_EQ(e.errorDomain(), "Mount");
      EXPECT_EQ(e.errorCode(), ETIMEDOUT);
      EXPECT_EQ(e.description(), "sh did not finish within 300 milliseconds, so it was stopped.");
    } catch (...) {
      ADD_FAILURE() << "not the time-out";
    }
    std::ifstream in(pids);
    std::vector<pid_t> started;
    for (pid_t pid = 0; in >> pid;) started.push_back(pid);
    ASSERT_FALSE(started.empty());
    // The tool was reaped by the run; a killed child waits for init to
    // reap it, ended all the same.
    const auto gone = [](pid_t pid) {
      const std::string stat = readWholeFile("/proc/" + std::to_string(pid) + "/stat").value_or("");
      const std::size_t state = stat.rfind(')');
      return stat.empty() || (state != std::string::npos && stat.compare(state, 3, ") Z") == 0);
    };
    EXPECT_TRUE(gone(started[0]));
    for (std::size_t i = 1; i < started.size(); ++i) {
      // The kill is sent before the run ends; the child's end follows it.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!c.childSurvives && !gone(started[i]) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      EXPECT_EQ(gone(started[i]), !c.childSurvives);
      if (!gone(started[i])) ::kill(started[i], SIGKILL);
    }
  }
}

}  // namespace
}  // namespace varnel
