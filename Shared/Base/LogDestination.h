#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "Shared/Base/Logger.h"

namespace varnel {

// Where a process's log lines go when they do not go to standard error: the
// systemd journal, or a file of the user's rotated by size. A daemon that
// has left its terminal sets one (Logger::setDestination) so a user can
// still read why a Drive misbehaves. Safe to use from any thread.
class LogDestination {
 public:
  virtual ~LogDestination() = default;

  // `message` is the event with its fields (no time, no newline); `stamped`
  // the whole line as standard error shows it, newline included.
  virtual void write(LogLevel level, const std::string& category, const std::string& message,
                     const std::string& stamped) = 0;

  // The journal's native datagram protocol on `socketPath`: one datagram per
  // line with its priority, `identifier` as SYSLOG_IDENTIFIER and the
  // category. A line the journal does not take is dropped.
  static std::shared_ptr<LogDestination> journal(const std::filesystem::path& socketPath,
                                                 std::string identifier);

  // Appends to `path` (mode 0600; its folder is made 0700). Once the file
  // would pass `maxBytes`, it becomes "<path>.1" (replacing the previous
  // one) and a new file starts. Several processes may share the file.
  // Throws PosixError when the folder or file cannot be made.
  static std::shared_ptr<LogDestination> rotatingFile(std::filesystem::path path,
                                                      std::uint64_t maxBytes);

  // A daemon's destination: the journal when `journalSocket` is a socket,
  // else the file "<name>.log" in the folder `folder` of the user's state
  // home ($XDG_STATE_HOME when absolute, else ~/.local/state), rotated at
  // kDaemonLogFileBytes. nullptr when neither can be had.
  static constexpr std::uint64_t kDaemonLogFileBytes = 4 * 1024 * 1024;
  static std::shared_ptr<LogDestination> forDaemon(
      const std::string& folder, const std::string& name,
      const std::filesystem::path& journalSocket = "/run/systemd/journal/socket");

  // The user's state home, or nothing without an absolute $XDG_STATE_HOME or
  // $HOME.
  static std::optional<std::filesystem::path> stateHome();
};

}  // namespace varnel
