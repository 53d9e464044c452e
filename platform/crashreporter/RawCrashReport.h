#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/crashreporter/CrashEvent.h"

namespace varnel {

// The raw report that the fatal-signal handler writes (format in
// CrashSignalHandler.h) and its reading back into an event at the next start.
class RawCrashReport {
 public:
  RawCrashReport() = delete;

  // The one-line header prepared at start: what is known before any crash
  // (identifier, release, distribution, environment, tags, contexts).
  static std::string header(const CrashEvent& prototype);

  // The event of a raw report, or nothing when the text is not one (a file
  // cut short before its header, another format). A report cut short after
  // its header still gives an event with what was written.
  static std::optional<CrashEvent> parse(std::string_view text);
};

}  // namespace varnel
