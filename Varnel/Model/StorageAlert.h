#pragma once

// The user-facing form of a failure: a headline, a sentence, an optional
// technical line and at most one action button. Every alert the host shows
// is built here, from the error that caused it. Plain value; the builders
// are pure and may run on any thread.
#include <exception>
#include <optional>
#include <string>

namespace varnel {

struct StorageAlert {
  enum class Action { retry, signIn, approveExtension };

  std::string title;
  std::string detail;
  std::optional<std::string> technical;
  std::optional<Action> action;

  bool operator==(const StorageAlert&) const = default;

  // The one mapping from an error to an alert. `operation` is a lower-case
  // gerund phrase ("loading your Drives") that fits after "Something went
  // wrong " and before " will retry on its own.". Never throws for a
  // non-null error.
  static StorageAlert from(const std::exception_ptr& error, const std::string& operation);
  // A failed mount of a Drive or proxies volume. The helper refuses a
  // folder that another copy of the application mounted with a text that
  // holds both "Final mount step ended with error" and "File exists", and
  // a Drive whose daemon still runs (its lock held) with one that holds
  // "the Drive is still served by an earlier mount" and names the process.
  static StorageAlert mountFailure(const std::exception_ptr& error, const std::string& driveName);
  // A failed try to mount a volume again after its daemon died, which the
  // host repeats by itself. When the helper refused an entry beneath the
  // folder that can never be brought into the volume (its text names it:
  // "cannot bring <path> into the volume: <why>"), the detail names that
  // entry and says to move it out of the folder.
  static StorageAlert remountFailure(const std::exception_ptr& error, const std::string& driveName);
  static StorageAlert unmountFailure(const std::exception_ptr& error, const std::string& driveName);

  // The error's full text as the technical line shows it: a client error as
  // its case with its values ("server(status: 503, message: \"Busy\")"), a
  // credential-file error as its own description, any other error as its
  // description and code ("Read-only file system · errno 30"; a code of
  // another kind as "code <n>"), always one line: a tool's error output
  // loses its final line break, and its lines are joined by "; ".
  static std::string fullText(const std::exception_ptr& error);
};

}  // namespace varnel
