/*
 * Turns a crash event into the JSON object of the store protocol, and makes event ids. Fixed
 * fields are always written; each optional field is written only when set, and the exception,
 * thread and debug-image sections only when their lists are non-empty. Frames and stack traces go
 * through the two helpers, which also emit only the fields that are present.
 */
#include "platform/crashreporter/CrashEvent.h"

#include <openssl/rand.h>

#include <cstdio>
#include <random>

namespace varnel {
namespace {

// Omits each frame field that is unset instead of writing null.
Json frameJson(const CrashEvent::Frame& f) {
  Json j = Json::object();
  if (f.package) j["package"] = *f.package;
  if (f.filename) j["filename"] = *f.filename;
  if (f.function) j["function"] = *f.function;
  if (f.instructionAddr) j["instruction_addr"] = *f.instructionAddr;
  return j;
}

Json stackTraceJson(const CrashEvent::StackTrace& s) {
  Json frames = Json::array();
  for (const CrashEvent::Frame& f : s.frames) frames.push_back(frameJson(f));
  return Json{{"frames", std::move(frames)}};
}

}  // namespace

// These eight keys appear in every event, with "platform" always "native".
Json CrashEvent::toJson() const {
  Json j = {{"event_id", eventId},        {"timestamp", timestamp},
            {"platform", "native"},       {"level", level},
            {"release", release},         {"dist", dist},
            {"environment", environment}, {"tags", tags}};
  if (message) j["message"] = {{"formatted", *message}};
  if (user) j["user"] = *user;
  if (breadcrumbs) j["breadcrumbs"] = *breadcrumbs;
  if (request) j["request"] = *request;
  if (serverName) j["server_name"] = *serverName;
  if (extra) j["extra"] = *extra;
  if (contexts) j["contexts"] = *contexts;
  if (!exceptions.empty()) {
    Json values = Json::array();
    for (const Exception& e : exceptions) {
      Json v = {{"type", e.type}, {"value", e.value}};
      // A signal number marks the exception as coming from a signal handler and records that
      // number; without one it is an uncaught exception. In both cases it is marked unhandled.
      if (e.signal) {
        v["mechanism"] = {{"type", "signalhandler"},
                          {"handled", false},
                          {"meta", {{"signal", {{"number", *e.signal}}}}}};
      } else {
        v["mechanism"] = {{"type", "uncaught_exception"}, {"handled", false}};
      }
      if (e.stacktrace) v["stacktrace"] = stackTraceJson(*e.stacktrace);
      values.push_back(std::move(v));
    }
    j["exception"] = {{"values", std::move(values)}};
  }
  if (!threads.empty()) {
    Json values = Json::array();
    for (const Thread& t : threads) {
      Json v = {{"id", t.id}, {"crashed", t.crashed}};
      if (t.stacktrace) v["stacktrace"] = stackTraceJson(*t.stacktrace);
      values.push_back(std::move(v));
    }
    j["threads"] = {{"values", std::move(values)}};
  }
  if (!debugImages.empty()) {
    Json images = Json::array();
    for (const DebugImage& image : debugImages) {
      // Every image is typed "elf", and only its code file is written when known.
      Json v = {{"type", "elf"}};
      if (image.codeFile) v["code_file"] = *image.codeFile;
      images.push_back(std::move(v));
    }
    j["debug_meta"] = {{"images", std::move(images)}};
  }
  return j;
}

// Produces 32 lowercase hex characters from 16 random bytes; if RAND_bytes fails, the bytes come
// from std::random_device instead.
std::string CrashEvent::makeEventId() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    // Only uniqueness matters here, not secrecy.
    std::random_device device;
    for (unsigned char& b : bytes) b = static_cast<unsigned char>(device());
  }
  std::string out;
  char hex[3];
  for (unsigned char b : bytes) {
    // A size of 3 leaves room for two hex digits and the terminator; for example, byte 0x0a
    // becomes "0a".
    std::snprintf(hex, sizeof hex, "%02x", b);
    out += hex;
  }
  return out;
}

}  // namespace varnel
