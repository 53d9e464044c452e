/*
 * Reads a millisecond threshold from the environment and, when one is set, logs long holds of the
 * replica lock and slow SQLite statements. fromEnvironment builds the trace or returns nullptr.
 * note compares the wait and the hold time of one outermost hold against the threshold.
 * watchStatements registers statementEnded as the connection's profile callback, with this trace
 * as its context pointer, which is why the trace must outlive the statements. Both paths log
 * through the trace's own "replica" logger.
 */
#include "Shared/Replica/ReplicaHoldTrace.h"

#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace varnel {

std::unique_ptr<ReplicaHoldTrace> ReplicaHoldTrace::fromEnvironment() {
  const char* env = std::getenv("VARNEL_REPLICA_HOLD_TRACE_MS");
  if (env == nullptr || *env == '\0') return nullptr;
  char* end = nullptr;
  const double milliseconds = std::strtod(env, &end);
  // The whole text must parse as a number: "5ms" or an unparseable text gives nullptr. The !(x >=
  // 0) test also rejects negative values and NaN. For example, "2.5" becomes 2.5 ms in the steady
  // clock's units.
  if (end == env || *end != '\0' || !(milliseconds >= 0)) return nullptr;
  return std::make_unique<ReplicaHoldTrace>(std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double, std::milli>(milliseconds)));
}

void ReplicaHoldTrace::note(const Place& where, Clock::time_point asked, Clock::time_point acquired,
                            Clock::time_point released) const {
  const Clock::duration waited = acquired - asked;
  const Clock::duration held = released - acquired;
  // Logs when either the wait or the hold reaches the threshold, and an equal time counts. With a
  // threshold of 5 ms, a 1 ms wait and a 5 ms hold is logged.
  if (waited < threshold_ && held < threshold_) return;
  using std::chrono::microseconds;
  const std::string place = std::string(where.file) + ":" + std::to_string(where.line);
  logger_.notice(
      "replica_hold_long",
      {LogField::pub("at", place), LogField::pub("function", where.function),
       LogField::num("held_us", std::chrono::duration_cast<microseconds>(held).count()),
       LogField::num("waited_us", std::chrono::duration_cast<microseconds>(waited).count())});
}

void ReplicaHoldTrace::watchStatements(sqlite3* db) const {
  // SQLite's context parameter is a plain void*, hence the const_cast. statementEnded casts it
  // back to a const trace.
  sqlite3_trace_v2(db, SQLITE_TRACE_PROFILE, &ReplicaHoldTrace::statementEnded,
                   const_cast<ReplicaHoldTrace*>(this));
}

int ReplicaHoldTrace::statementEnded(unsigned type, void* trace, void* statement,
                                     void* nanoseconds) {
  // For a profile event, SQLite passes the statement as the third argument and a pointer to its
  // run time in nanoseconds as the fourth. The callback returns 0 on every path.
  if (type != SQLITE_TRACE_PROFILE) return 0;
  const auto* self = static_cast<const ReplicaHoldTrace*>(trace);
  const std::chrono::nanoseconds took(*static_cast<const sqlite3_int64*>(nanoseconds));
  if (took < self->threshold_) return 0;
  // sqlite3_sql gives the text as prepared, without bound values. A null text is logged as empty.
  const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
  self->logger_.notice(
      "replica_statement_slow",
      {LogField::pub("sql", sql != nullptr ? sql : ""),
       LogField::num("took_us",
                     std::chrono::duration_cast<std::chrono::microseconds>(took).count())});
  return 0;
}

}  // namespace varnel
