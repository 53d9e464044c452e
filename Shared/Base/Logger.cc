/*
 * Formats structured log events and sends each line to one of three outputs, chosen on every call:
 * a test sink, an installed LogDestination, or standard error. The sink, destination and subsystem
 * name are shared by the whole process in one mutex-guarded bundle. log copies that bundle out
 * before it does any formatting or I/O. Public text is quoted when its field is made, but a
 * private value is hashed only when a line is actually built, and each thread keeps its last hash.
 * SignpostInterval pairs a begin and an end debug line through an id that is unique in the
 * process.
 */
#include "Shared/Base/Logger.h"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "Shared/Base/Base64.h"
#include "Shared/Base/Date.h"
#include "Shared/Base/Error.h"
#include "Shared/Base/LogDestination.h"
#include "Shared/Base/Mutex.h"

namespace varnel {
namespace {

// The setters replace the pointers here, and log only reads copies of them, so a line being
// written keeps its sink, destination and subsystem alive even if they are swapped meanwhile.
struct SinkState {
  Mutex mu;
  std::shared_ptr<Logger::Sink> sink GUARDED_BY(mu);
  std::shared_ptr<LogDestination> destination GUARDED_BY(mu);
  // The bundle's default; a program sets the configured one at start-up.
  std::shared_ptr<const std::string> subsystem GUARDED_BY(mu) =
      std::make_shared<const std::string>("works.tarn.varnel");
};

SinkState& sinkState() {
  // This is allocated once and never deleted, so it is never destroyed, and logging from other
  // static destructors at exit still finds it.
  static SinkState* s = new SinkState;
  return *s;
}

LogLevel minimumLevel() {
  // VARNEL_LOG is read on first use only. Any other value, "fault" included, gives info, so fault
  // lines always pass the level check.
  static const LogLevel level = [] {
    const char* env = std::getenv("VARNEL_LOG");
    if (!env) return LogLevel::info;
    std::string_view v = env;
    if (v == "debug") return LogLevel::debug;
    if (v == "notice") return LogLevel::notice;
    if (v == "error") return LogLevel::error;
    return LogLevel::info;
  }();
  return level;
}

const char* levelName(LogLevel level) {
  switch (level) {
    case LogLevel::debug: return "debug";
    case LogLevel::info: return "info";
    case LogLevel::notice: return "notice";
    case LogLevel::error: return "error";
    case LogLevel::fault: return "fault";
  }
  return "info";
}

// Values with spaces, quotes or "=" are quoted so a line always splits back
// into its fields.
std::string quoteIfNeeded(std::string_view value) {
  // An empty value starts as not plain, so it is written as two quote characters and never as a
  // bare `k=`.
  bool plain = !value.empty();
  for (char c : value) {
    if (c == ' ' || c == '"' || c == '=' || c == '\n' || c == '\t' || c == '\\') {
      plain = false;
      break;
    }
  }
  if (plain) return std::string(value);
  std::string out = "\"";
  for (char c : value) {
    // Only quote and backslash are escaped, and a newline becomes \n; a tab forces quoting but is
    // kept as it is. For example, a b"c becomes "a b\"c".
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  out += '"';
  return out;
}

std::string millisecondTimestamp() {
  Date now = Date::now();
  std::string text = now.iso8601();
  // This is the fraction of the current second, truncated to whole milliseconds: 12.345 seconds
  // gives 345, printed as .345Z after the Z of the ISO text is removed.
  long ms =
      static_cast<long>((now.secondsSince1970() -
                         static_cast<double>(static_cast<long long>(now.secondsSince1970()))) *
                        1000);
  char buf[32];
  std::snprintf(buf, sizeof buf, ".%03ldZ", ms);
  text.pop_back();  // drop "Z"
  return text + buf;
}

std::string digestText(std::string_view value) {
  // Fetched once: the one-shot SHA256() looks the algorithm up in the
  // provider tables on every call, and every logged create hashes a new
  // identifier.
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // If the fetch failed or EVP_Digest does not succeed, the one-shot SHA256 fills the same digest.
  if (sha256 == nullptr ||
      EVP_Digest(value.data(), value.size(), digest, nullptr, sha256, nullptr) != 1) {
    SHA256(reinterpret_cast<const unsigned char*>(value.data()), value.size(), digest);
  }
  // Only the first 16 of the 32 digest bytes are encoded, so the hash stays short but is still the
  // same for equal inputs.
  return base64::encode(std::string_view(reinterpret_cast<const char*>(digest), 16));
}

}  // namespace

LogField LogField::priv(std::string_view key, std::string_view value) {
  return LogField(key, std::string(value), true);
}

std::string LogField::rendered() const {
  if (!masked_) return value_;
  return "<mask.hash:'" + Logger::maskHash(value_) + "'>";
}

LogField LogField::pub(std::string_view key, std::string_view value) {
  return LogField(key, quoteIfNeeded(value));
}

LogField LogField::num(std::string_view key, std::int64_t value) {
  return LogField(key, std::to_string(value));
}

LogField LogField::flag(std::string_view key, bool value) {
  return LogField(key, value ? "true" : "false");
}

Logger::Logger(std::string category) : category_(std::move(category)) {}

std::string Logger::maskHash(std::string_view value) {
  // A thread mostly logs the same few identifiers (its Drive, its node)
  // again and again: the last one's hash is kept.
  thread_local std::string lastValue;
  thread_local std::string lastHash;
  // An empty lastHash marks an empty cache, so a first call with an empty value is still hashed
  // instead of matching the initial empty lastValue.
  if (!lastHash.empty() && value == lastValue) return lastHash;
  lastHash = digestText(value);
  lastValue = value;
  return lastHash;
}

void Logger::setSinkForTesting(Sink sink) {
  SinkState& s = sinkState();
  MutexLock lock(s.mu);
  s.sink = sink ? std::make_shared<Sink>(std::move(sink)) : nullptr;
}

void Logger::setDestination(std::shared_ptr<LogDestination> destination) {
  SinkState& s = sinkState();
  MutexLock lock(s.mu);
  s.destination = std::move(destination);
}

void Logger::setSubsystem(std::string subsystem) {
  SinkState& s = sinkState();
  MutexLock lock(s.mu);
  s.subsystem = std::make_shared<const std::string>(std::move(subsystem));
}

void Logger::log(LogLevel level, std::string_view event, std::span<const LogField> fields) const {
  // Copies are taken under the lock, and the lock is dropped before formatting, so no hashing or
  // I/O runs under mu and a concurrent setter cannot free what this call uses.
  std::shared_ptr<Sink> sink;
  std::shared_ptr<LogDestination> destination;
  std::shared_ptr<const std::string> subsystem;
  {
    SinkState& s = sinkState();
    MutexLock lock(s.mu);
    sink = s.sink;
    destination = s.destination;
    subsystem = s.subsystem;
  }
  // With a test sink installed, every level is delivered; otherwise lines below the VARNEL_LOG
  // level are dropped before any field is rendered or hashed.
  if (!sink && level < minimumLevel()) return;

  std::string line;
  line.reserve(128);
  line += event;
  for (const LogField& field : fields) {
    line += ' ';
    line += field.key();
    line += '=';
    line += field.rendered();
  }
  // A sink receives only the event and fields, without timestamp, subsystem, process id, category
  // or level.
  if (sink) {
    (*sink)(level, line);
    return;
  }
  // For example: <timestamp> <subsystem>[4242] <network> info request method=GET status=200, then
  // a newline.
  std::string full = millisecondTimestamp() + " " + *subsystem + "[" + std::to_string(getpid()) +
                     "] <" + category_ + "> " + levelName(level) + " " + line + "\n";
  if (destination) {
    destination->write(level, category_, line, full);
    return;
  }
  // One write per line keeps lines from different threads whole.
  ssize_t ignored = ::write(STDERR_FILENO, full.data(), full.size());
  (void)ignored;
}

void Logger::dropped(LogLevel level, std::string_view event,
                     std::initializer_list<LogField> fields) const {
  // With no exception in flight, nothing is rethrown and kind stays empty, which pub prints as two
  // quote characters.
  const std::exception_ptr error = std::current_exception();
  std::string kind;
  try {
    if (error) std::rethrow_exception(error);
  } catch (const Error& e) {
    kind = e.errorDomain() + ":" + std::to_string(e.errorCode());
  } catch (const std::exception&) {
    kind = "std::exception";
  } catch (...) {
    kind = "unknown";
  }
  std::vector<LogField> all(fields.begin(), fields.end());
  all.push_back(LogField::pub("error", kind));
  all.push_back(LogField::priv("detail", describe(error)));
  // The caller's fields come first, then error and detail.
  log(level, event, all);
}

void Logger::debug(std::string_view e, std::initializer_list<LogField> f) const {
  log(LogLevel::debug, e, std::span<const LogField>(f.begin(), f.size()));
}
void Logger::info(std::string_view e, std::initializer_list<LogField> f) const {
  log(LogLevel::info, e, std::span<const LogField>(f.begin(), f.size()));
}
void Logger::notice(std::string_view e, std::initializer_list<LogField> f) const {
  log(LogLevel::notice, e, std::span<const LogField>(f.begin(), f.size()));
}
void Logger::error(std::string_view e, std::initializer_list<LogField> f) const {
  log(LogLevel::error, e, std::span<const LogField>(f.begin(), f.size()));
}
void Logger::fault(std::string_view e, std::initializer_list<LogField> f) const {
  log(LogLevel::fault, e, std::span<const LogField>(f.begin(), f.size()));
}

SignpostInterval::SignpostInterval(const Logger& logger, std::string_view name,
                                   std::initializer_list<LogField> fields)
    : logger_(logger), name_(name), start_(std::chrono::steady_clock::now()) {
  // The counter is process-wide and starts at 1; relaxed ordering is enough because only distinct
  // ids are needed.
  static std::atomic<std::uint64_t> next{1};
  id_ = next.fetch_add(1, std::memory_order_relaxed);
  std::vector<LogField> all = {LogField::pub("name", name_),
                               LogField::num("id", static_cast<std::int64_t>(id_))};
  all.insert(all.end(), fields.begin(), fields.end());
  logger_.log(LogLevel::debug, "signpost_begin", all);
}

SignpostInterval::~SignpostInterval() {
  // The steady clock keeps wall-clock changes out of the duration; a remainder below one
  // millisecond is truncated.
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start_);
  // The name and id repeat those of the begin line, so the two lines can be paired.
  logger_.debug("signpost_end",
                {LogField::pub("name", name_), LogField::num("id", static_cast<std::int64_t>(id_)),
                 LogField::num("duration_ms", elapsed.count())});
}

}  // namespace varnel
