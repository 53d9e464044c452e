#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Shared/Replica/ReplicaBinding.h"

struct sqlite3;
struct sqlite3_stmt;

namespace varnel {

// One prepared statement, finalized when it goes out of scope, or one lent
// by a SQLiteStatementCache, which is reset and handed back instead. Not
// thread safe: the replica uses it only while it holds its store's lock, and
// no statement outlives the call that prepared it.
class SQLiteStatement {
 public:
  // Prepares the first statement of `sql`; throws SQLiteError.
  SQLiteStatement(sqlite3* db, std::string_view sql);
  // Borrows `stmt`: at the end it is reset, its bindings cleared and
  // `*lent` set to false.
  SQLiteStatement(sqlite3* db, sqlite3_stmt* stmt, bool* lent) noexcept
      : db_(db), stmt_(stmt), lent_(lent) {}
  ~SQLiteStatement();
  SQLiteStatement(const SQLiteStatement&) = delete;
  SQLiteStatement& operator=(const SQLiteStatement&) = delete;
  SQLiteStatement(SQLiteStatement&& other) noexcept
      : db_(other.db_),
        stmt_(std::exchange(other.stmt_, nullptr)),
        lent_(std::exchange(other.lent_, nullptr)) {}
  SQLiteStatement& operator=(SQLiteStatement&&) = delete;

  // Binds parameter i + 1 to bindings[i]. A bind SQLite refuses (too many
  // parameters, a value over its size limit) throws SQLiteError instead of
  // silently leaving the parameter NULL.
  void bind(const std::vector<ReplicaBinding>& bindings);

  // True for a row, false when the statement is done. Any other result (an
  // I/O error, corruption, a busy database past its timeout) throws
  // SQLiteError: a failure is never mistaken for the end of the rows.
  bool step();

  // Runs the statement to its end, discarding rows.
  void run();

  // Column readers of the current row. Text and blobs keep every byte,
  // embedded NULs included; NULL reads as empty text or bytes, 0 or 0.0.
  bool isNull(int column) const;
  std::string text(int column) const;
  std::optional<std::string> optionalText(int column) const;
  std::string blob(int column) const;
  std::int64_t int64(int column) const;
  std::optional<std::int64_t> optionalInt64(int column) const;
  double real(int column) const;

  sqlite3_stmt* handle() const { return stmt_; }

  // Gives up a statement of its own without finalizing it; the caller owns
  // the handle.
  sqlite3_stmt* release() noexcept { return std::exchange(stmt_, nullptr); }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  // The lender's flag, for a borrowed statement.
  bool* lent_ = nullptr;
};

}  // namespace varnel
