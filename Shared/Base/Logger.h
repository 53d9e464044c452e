#pragma once

// One logger per component category. Every message is an event: a snake_case
// name followed by key=value fields. Identifiers, names, paths and service
// error texts go in as private fields and are printed only as a hash, so logs
// can be correlated without revealing them.
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace varnel {

class LogDestination;

class LogField {
 public:
  // Printed as <mask.hash:'…'>: a stable hash of the value, never the value.
  static LogField priv(std::string_view key, std::string_view value);
  // Fixed vocabulary: methods, reasons, kinds, codes, local error texts.
  static LogField pub(std::string_view key, std::string_view value);
  static LogField num(std::string_view key, std::int64_t value);
  static LogField flag(std::string_view key, bool value);

  const std::string& key() const { return key_; }
  // The value as printed. A private value is hashed only here, so a line
  // below the log level costs no hashing.
  std::string rendered() const;

 private:
  LogField(std::string_view key, std::string value, bool masked = false)
      : key_(key), value_(std::move(value)), masked_(masked) {}
  std::string key_;
  // Printed as it stands, or hashed first when masked.
  std::string value_;
  bool masked_;
};

enum class LogLevel { debug, info, notice, error, fault };

class Logger {
 public:
  explicit Logger(std::string category);

  const std::string& category() const { return category_; }

  void debug(std::string_view event, std::initializer_list<LogField> fields = {}) const;
  void info(std::string_view event, std::initializer_list<LogField> fields = {}) const;
  void notice(std::string_view event, std::initializer_list<LogField> fields = {}) const;
  void error(std::string_view event, std::initializer_list<LogField> fields = {}) const;
  void fault(std::string_view event, std::initializer_list<LogField> fields = {}) const;
  void log(LogLevel level, std::string_view event, std::span<const LogField> fields) const;
  // Logs the failure being handled, for a handler that drops it on purpose;
  // call only inside a catch handler. Beside `fields` it writes "error", the
  // domain and code of an Error (else the kind of exception), and "detail",
  // its description as a private value: a service's error text may name
  // files.
  void dropped(LogLevel level, std::string_view event,
               std::initializer_list<LogField> fields = {}) const;

  // Tests capture every rendered line; pass nullptr to restore stderr.
  using Sink = std::function<void(LogLevel, const std::string& line)>;
  static void setSinkForTesting(Sink sink);

  // Sends every line of the process to `destination` instead of standard
  // error (nullptr: back to standard error). A test sink still wins.
  static void setDestination(std::shared_ptr<LogDestination> destination);

  // The subsystem every line of the process names ("works.tarn.varnel" until
  // set). A program sets the configured one (logSubsystem()) at start-up.
  static void setSubsystem(std::string subsystem);

  // The hash a private value is printed as.
  static std::string maskHash(std::string_view value);

 private:
  std::string category_;
};

// Runs `write`, a log statement in a handler on a path that must not throw
// (a noexcept function, a destructor), and loses the line if building it
// fails: only running out of memory does that, and no log line is worth
// ending the process for.
template <class Write>
void logWithoutThrowing(Write&& write) noexcept {
  try {
    write();
  } catch (...) {
    // Nothing is left to report the loss of a log line to.
  }
}

// A signpost interval: logs "signpost_begin" when made and "signpost_end" with
// the elapsed milliseconds when destroyed.
class SignpostInterval {
 public:
  SignpostInterval(const Logger& logger, std::string_view name,
                   std::initializer_list<LogField> fields = {});
  ~SignpostInterval();
  SignpostInterval(const SignpostInterval&) = delete;
  SignpostInterval& operator=(const SignpostInterval&) = delete;

 private:
  const Logger& logger_;
  std::string name_;
  std::uint64_t id_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace varnel
