/*
 * Turns the text a fatal-signal handler left behind back into a CrashEvent, and builds the
 * one-line JSON header that such text starts with. header() writes the fields known before any
 * crash; parse() checks the fixed first line and the "header " line, fills identity, tags and
 * contexts from that JSON, then reads keyed lines (signal, code, address, time, exception) until
 * "frames". After "frames", every line up to "end" is one backtrace frame. The result holds one
 * exception, either the recorded uncaught one or one built from the signal, with frames outermost
 * first and one debug image per distinct module.
 */
#include "platform/crashreporter/RawCrashReport.h"

#include <signal.h>

#include <algorithm>
#include <charconv>
#include <set>

namespace varnel {
namespace {

// The exact first line a report must have; parse gives nothing for any other.
constexpr std::string_view kMagic = "varnel-crash-report 1";

const char* signalName(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    // Any other number, including 0 when no signal line was read, gets the generic name.
    default: return "SIGNAL";
  }
}

const char* signalDescription(int sig) {
  switch (sig) {
    case SIGSEGV: return "Segmentation fault";
    case SIGBUS: return "Bus error";
    case SIGILL: return "Illegal instruction";
    case SIGFPE: return "Floating-point exception";
    case SIGABRT: return "Aborted";
    default: return "Fatal signal";
  }
}

// from_chars leaves v at 0 when the text starts with no digits and stops at the first non-digit,
// so "11 x" gives 11 and "abc" gives 0.
long long parseNumber(std::string_view text) {
  long long v = 0;
  std::from_chars(text.data(), text.data() + text.size(), v);
  return v;
}

// One line of backtrace_symbols_fd: "module(function+0x1a)[0x7f...]",
// "module(+0x1a)[0x...]" or "[0x...]".
CrashEvent::Frame parseFrame(std::string_view line) {
  CrashEvent::Frame frame;
  // Traced for "libfoo.so(bar+0x1a)[0x7f00]": the address becomes "0x7f00", the module
  // "libfoo.so", and the function "bar"; "libfoo.so(+0x1a)" leaves the function unset.
  std::size_t bracket = line.rfind('[');
  if (bracket != std::string_view::npos && !line.empty() && line.back() == ']') {
    // The length drops both the '[' and the closing ']'.
    frame.instructionAddr = std::string(line.substr(bracket + 1, line.size() - bracket - 2));
    line = line.substr(0, bracket);
    while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
  }
  if (line.empty()) return frame;
  std::size_t open = line.rfind('(');
  // With no '(' the whole remaining text is taken as the module name.
  if (open == std::string_view::npos) {
    if (!line.empty()) frame.package = std::string(line);
    return frame;
  }
  if (open > 0) frame.package = std::string(line.substr(0, open));
  std::string_view inside = line.substr(open + 1);
  if (!inside.empty() && inside.back() == ')') inside.remove_suffix(1);
  // With no '+', find gives npos and the whole parenthesised text is the function.
  std::string_view function = inside.substr(0, inside.find('+'));
  if (!function.empty()) frame.function = std::string(function);
  return frame;
}

// Missing or non-string keys become empty strings; tag values that are not strings and contexts
// that are not objects are dropped.
void applyHeader(const Json& h, CrashEvent& event) {
  auto text = [&](const char* key) {
    auto it = h.find(key);
    return it != h.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  event.eventId = text("event_id");
  event.release = text("release");
  event.dist = text("dist");
  event.environment = text("environment");
  if (auto tags = h.find("tags"); tags != h.end() && tags->is_object()) {
    for (const auto& [key, value] : tags->items()) {
      if (value.is_string()) event.tags[key] = value.get<std::string>();
    }
  }
  if (auto contexts = h.find("contexts"); contexts != h.end() && contexts->is_object()) {
    std::map<std::string, Json> kept;
    for (const auto& [key, value] : contexts->items()) {
      if (value.is_object()) kept[key] = value;
    }
    // Contexts are replaced, possibly by an empty map, only when the header holds a contexts
    // object.
    event.contexts = std::move(kept);
  }
}

}  // namespace

std::string RawCrashReport::header(const CrashEvent& prototype) {
  Json h = {{"event_id", prototype.eventId},
            {"release", prototype.release},
            {"dist", prototype.dist},
            {"environment", prototype.environment},
            {"tags", prototype.tags}};
  // Tags are always written, but contexts only when the prototype has them.
  if (prototype.contexts) h["contexts"] = *prototype.contexts;
  // dump() escapes control characters, so the header stays one line.
  return h.dump();
}

std::optional<CrashEvent> RawCrashReport::parse(std::string_view text) {
  // Splits on '\n'; a trailing newline adds no empty last line, because the loop stops once the
  // text is empty.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    lines.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  if (lines.size() < 2 || lines[0] != kMagic || !lines[1].starts_with("header "))
    return std::nullopt;
  // Skips "header "; malformed JSON, parsed without exceptions, gives a value that is not an
  // object and so returns nothing.
  Json h = Json::parse(lines[1].substr(7), nullptr, /*allow_exceptions=*/false);
  if (!h.is_object()) return std::nullopt;

  CrashEvent event;
  applyHeader(h, event);
  // The identifier names the report's file in the outbox.
  const bool wellFormed = event.eventId.size() == 32 &&
                          std::all_of(event.eventId.begin(), event.eventId.end(), [](char c) {
                            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                          });
  // An identifier that is not exactly 32 lowercase hex digits is replaced by a fresh one instead
  // of the report being rejected.
  if (!wellFormed) event.eventId = CrashEvent::makeEventId();

  int sig = 0;
  long long code = 0;
  std::string address;
  std::optional<std::pair<std::string, std::string>> uncaught;
  std::vector<CrashEvent::Frame> innermostFirst;
  bool inFrames = false;
  // Once "frames" is seen, every later line, keyed or not, is read as a frame; a report cut short
  // without "end" simply stops at its last line.
  for (std::size_t i = 2; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (line == "end") break;
    if (inFrames) {
      innermostFirst.push_back(parseFrame(line));
    } else if (line == "frames") {
      inFrames = true;
    } else if (line.starts_with("signal ")) {
      sig = static_cast<int>(parseNumber(line.substr(7)));
    } else if (line.starts_with("code ")) {
      code = parseNumber(line.substr(5));
    } else if (line.starts_with("address ")) {
      address = std::string(line.substr(8));
    } else if (line.starts_with("time ")) {
      // Read as an integer, so "1700.5" gives 1700.
      event.timestamp = static_cast<double>(parseNumber(line.substr(5)));
    } else if (line.starts_with("exception ")) {
      std::string_view rest = line.substr(10);
      std::size_t tab = rest.find('\t');
      // The type runs up to the first tab and the value follows it; without a tab the value is
      // empty, and a later exception line replaces an earlier one.
      uncaught.emplace(std::string(rest.substr(0, tab)), tab == std::string_view::npos
                                                             ? std::string()
                                                             : std::string(rest.substr(tab + 1)));
    }
  }

  CrashEvent::StackTrace trace;
  // Frames were read innermost first; the trace lists them outermost first.
  trace.frames.assign(innermostFirst.rbegin(), innermostFirst.rend());
  std::set<std::string> modules;
  for (const CrashEvent::Frame& f : trace.frames) {
    // One debug image per distinct module, in the order modules first appear in the reversed
    // trace.
    if (f.package && modules.insert(*f.package).second) event.debugImages.push_back({f.package});
  }

  CrashEvent::Exception exception;
  // A recorded uncaught exception takes precedence, and then no signal is set.
  if (uncaught) {
    exception.type = uncaught->first;
    exception.value = uncaught->second;
  } else {
    exception.type = signalName(sig);
    // For example, SIGSEGV with code 1 and address 0x10 gives "Segmentation fault (code 1) at
    // 0x10".
    exception.value = std::string(signalDescription(sig)) + " (code " + std::to_string(code) + ")" +
                      (address.empty() ? "" : " at " + address);
    exception.signal = sig;
  }
  exception.stacktrace = std::move(trace);
  event.exceptions.push_back(std::move(exception));
  event.threads.push_back({0, true, std::nullopt});
  return event;
}

}  // namespace varnel
