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

#include "Shared/Base/Logger.h"

struct sqlite3;

namespace varnel {

class ReplicaHoldTrace {
 public:
  using Clock = std::chrono::steady_clock;

  // Where a hold is taken: as a default argument, here() names the place
  // of the call that takes the hold. (std::source_location is not there for
  // every compiler that builds this.)
  struct Place {
    const char* file = "";
    unsigned line = 0;
    const char* function = "";
    static constexpr Place here(const char* file = __builtin_FILE(),
                                unsigned line = __builtin_LINE(),
                                const char* function = __builtin_FUNCTION()) {
      return Place{file, line, function};
    }
  };

  // The trace the environment asks for, or nullptr.
  static std::unique_ptr<ReplicaHoldTrace> fromEnvironment();

  explicit ReplicaHoldTrace(Clock::duration threshold) : threshold_(threshold) {}

  // One outermost hold: taken at `where`, waited for from `asked` to
  // `acquired`, let go at `released`.
  void note(const Place& where, Clock::time_point asked, Clock::time_point acquired,
            Clock::time_point released) const;

  // Logs the slow statements of `db` from now on; this trace must outlive
  // the connection's statements.
  void watchStatements(sqlite3* db) const;

 private:
  static int statementEnded(unsigned type, void* trace, void* statement, void* nanoseconds);

  const Clock::duration threshold_;
  Logger logger_{"replica"};
};

}  // namespace varnel
