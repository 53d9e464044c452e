#pragma once

// Running the system's command-line tools (the mount helper, fusermount3,
// the copy tool) with an argument vector, never through a shell.
#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "Shared/Base/Error.h"

namespace varnel {

// A tool that ran and exited with a status other than 0. Domain "Mount" for
// every tool; the code is the exit status (the signal number when a signal
// ended it); the description is everything the tool wrote to its standard
// error, untrimmed, or "Mount command failed." when that is not UTF-8. The
// mount-failure alert looks for the mount helper's own words in it.
class SystemToolError : public Error {
 public:
  SystemToolError(int status, std::string description)
      : status_(status), description_(std::move(description)) {}

  std::string errorDomain() const override { return "Mount"; }
  std::int64_t errorCode() const override { return status_; }
  std::string description() const override { return description_; }

 private:
  int status_;
  std::string description_;
};

// A tool that had not exited when its time-out passed, and was killed: the
// code is ETIMEDOUT, the description names the tool and the time-out.
class SystemToolTimeout : public SystemToolError {
 public:
  SystemToolTimeout(const std::string& tool, std::chrono::milliseconds timeout);
};

// How long a tool may run when its caller names no time-out of its own.
inline constexpr std::chrono::milliseconds kSystemToolTimeout = std::chrono::seconds(60);

// Runs `tool` (an absolute path) with `arguments` and waits until it has
// exited. The environment and working folder are inherited; standard input
// is inherited, standard output goes to /dev/null, and standard error is
// read while the tool runs, so a tool that writes more than a pipe holds
// never blocks. The tool runs in a process group of its own; when it has
// not exited after `timeout`, that group (the tool and whatever it started
// that stayed in it) is killed and SystemToolTimeout thrown. Throws
// SystemToolError for a non-zero status, and PosixError (the launch error)
// when the tool cannot be started. Thread-safe.
void runSystemTool(const std::string& tool, const std::vector<std::string>& arguments,
                   std::chrono::milliseconds timeout = kSystemToolTimeout);

// Runs `work` on a thread of its own, detached; the future holds its value
// or its error and becomes ready when the work ends.
template <typename T, typename Work>
std::future<T> runDetached(Work work) {
  std::promise<T> promise;
  std::future<T> outcome = promise.get_future();
  std::thread([promise = std::move(promise), work = std::move(work)]() mutable {
    try {
      if constexpr (std::is_void_v<T>) {
        work();
        promise.set_value();
      } else {
        promise.set_value(work());
      }
    } catch (...) {
      promise.set_exception(std::current_exception());
    }
  }).detach();
  return outcome;
}

// runSystemTool on a thread of its own; the future holds the outcome. The run is
// not tied to the caller: dropping the future neither stops the tool nor
// waits for it (its time-out still ends it).
std::future<void> runSystemToolDetached(std::string tool, std::vector<std::string> arguments,
                                        std::chrono::milliseconds timeout = kSystemToolTimeout);

}  // namespace varnel
