#pragma once

// Where the replica's lock is held long or waited for long: a diagnostic for
// finding what keeps other threads (a create through the mount, say) waiting
// behind the replica. Off unless the environment variable
// VARNEL_REPLICA_HOLD_TRACE_MS names a threshold in milliseconds; then every
// outermost hold longer than it, and every wait for the lock longer than it,
// is logged as "replica_hold_long" with the place that took the hold, and
// every statement that runs longer than it as "replica_statement_slow" with
// its text (without the bound values). Off, a hold costs one pointer test.
#include <chrono>
#include <memory>
#include <source_location>

#include "Shared/Base/Logger.h"

struct sqlite3;

namespace varnel {

class ReplicaHoldTrace {
 public:
  using Clock = std::chrono::steady_clock;

  // The trace the environment asks for, or nullptr.
  static std::unique_ptr<ReplicaHoldTrace> fromEnvironment();

  explicit ReplicaHoldTrace(Clock::duration threshold) : threshold_(threshold) {}

  // One outermost hold: taken at `where`, waited for from `asked` to
  // `acquired`, let go at `released`.
  void note(const std::source_location& where, Clock::time_point asked,
            Clock::time_point acquired, Clock::time_point released) const;

  // Logs the slow statements of `db` from now on; this trace must outlive
  // the connection's statements.
  void watchStatements(sqlite3* db) const;

 private:
  static int statementEnded(unsigned type, void* trace, void* statement, void* nanoseconds);

  const Clock::duration threshold_;
  Logger logger_{"replica"};
};

}  // namespace varnel
