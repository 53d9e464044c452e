#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Shared/Base/JsonFields.h"

namespace varnel {

// One crash report as it is sent: the fields of the common crash-event JSON
// ("event_id", "exception", "threads", "debug_meta", "contexts", ...). Every
// field the pre-send hook may clear or rewrite is its own member; a plain
// value, not thread-safe.
struct CrashEvent {
  struct Frame {
    std::optional<std::string> package;   // the module's path
    std::optional<std::string> filename;  // the source file's path
    std::optional<std::string> function;
    std::optional<std::string> instructionAddr;  // "0x..." text

    bool operator==(const Frame&) const = default;
  };
  struct StackTrace {
    std::vector<Frame> frames;  // outermost first, the crashing frame last
    bool operator==(const StackTrace&) const = default;
  };
  struct Thread {
    std::int64_t id = 0;
    bool crashed = false;
    std::optional<StackTrace> stacktrace;
    bool operator==(const Thread&) const = default;
  };
  struct Exception {
    std::string type;
    std::string value;
    std::optional<int> signal;  // the mechanism: a fatal signal, or an uncaught exception
    std::optional<StackTrace> stacktrace;
    bool operator==(const Exception&) const = default;
  };
  struct DebugImage {
    std::optional<std::string> codeFile;
    bool operator==(const DebugImage&) const = default;
  };

  std::string eventId;  // 32 lower-case hex digits
  double timestamp = 0;
  std::string level = "fatal";
  std::string release;
  std::string dist;
  std::string environment;
  std::optional<std::string> message;
  std::map<std::string, std::string> tags;
  std::optional<Json> user;
  std::optional<Json> breadcrumbs;
  std::optional<Json> request;
  std::optional<std::string> serverName;
  std::optional<Json> extra;
  // Context name to an object of values.
  std::optional<std::map<std::string, Json>> contexts;
  std::vector<DebugImage> debugImages;
  std::vector<Thread> threads;
  std::vector<Exception> exceptions;

  bool operator==(const CrashEvent&) const = default;

  // The JSON document that goes over the wire; absent members are left out.
  Json toJson() const;

  // A new event identifier: 32 random lower-case hex digits.
  static std::string makeEventId();
};

}  // namespace varnel
