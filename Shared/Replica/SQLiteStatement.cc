/*
 * Wraps one sqlite3 statement, either prepared and owned here or borrowed from a cache through its
 * lent flag. The order of use is bind, then step or run, then the column readers, which read only
 * the row of the last step that returned true. The destructor finalizes an owned handle, and it
 * resets a borrowed one and hands it back. Every SQLite failure becomes an SQLiteError.
 */
#include "Shared/Replica/SQLiteStatement.h"

#include <sqlite3.h>

#include <limits>

#include "Shared/Replica/SQLiteError.h"

namespace varnel {

SQLiteStatement::SQLiteStatement(sqlite3* db, std::string_view sql) : db_(db) {
  // sqlite3_prepare_v2 takes the length as an int, so a longer text would be cut by the cast.
  if (sql.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    throw SQLiteError(SQLITE_TOOBIG, "statement text too long");
  }
  // A text of only white space or comments prepares to a null handle with SQLITE_OK, and that also
  // throws.
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) !=
          SQLITE_OK ||
      stmt_ == nullptr) {
    // The message is read before finalizing, so it still describes the failed prepare.
    SQLiteError error = SQLiteError::fromConnection(db);
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    throw error;
  }
}

SQLiteStatement::~SQLiteStatement() {
  // An owned statement, or a moved-from one whose null handle finalize ignores.
  if (lent_ == nullptr) {
    sqlite3_finalize(stmt_);
    return;
  }
  if (stmt_ == nullptr) return;
  // Reset ends the statement's read of the database (a kept statement left
  // mid-rows would hold the snapshot open) and clearing drops the bound
  // values, which may be large blobs.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  *lent_ = false;
}

void SQLiteStatement::bind(const std::vector<ReplicaBinding>& bindings) {
  // A non-null pointer for an empty blob: SQLite stores a zero-length blob,
  // which a NOT NULL column accepts, instead of NULL.
  static const char kEmpty = 0;
  // SQLite numbers parameters from 1.
  int index = 1;
  for (const ReplicaBinding& b : bindings) {
    int rc = SQLITE_OK;
    switch (b.kind()) {
      case ReplicaBinding::Kind::text:
        // SQLITE_TRANSIENT makes SQLite copy the bytes, so the binding need not outlive this call.
        rc = sqlite3_bind_text64(stmt_, index, b.bytes().data(), b.bytes().size(), SQLITE_TRANSIENT,
                                 SQLITE_UTF8);
        break;
      case ReplicaBinding::Kind::blob:
        rc = sqlite3_bind_blob64(stmt_, index, b.bytes().empty() ? &kEmpty : b.bytes().data(),
                                 b.bytes().size(), SQLITE_TRANSIENT);
        break;
      case ReplicaBinding::Kind::int64:
        rc = sqlite3_bind_int64(stmt_, index, b.int64Value());
        break;
      case ReplicaBinding::Kind::real: rc = sqlite3_bind_double(stmt_, index, b.realValue()); break;
      case ReplicaBinding::Kind::null: rc = sqlite3_bind_null(stmt_, index); break;
    }
    // sqlite3_errstr gives the text of the code itself, because a failed bind need not set the
    // connection's message.
    if (rc != SQLITE_OK) throw SQLiteError(rc, sqlite3_errstr(rc));
    ++index;
  }
}

bool SQLiteStatement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  throw SQLiteError::fromConnection(db_);
}

void SQLiteStatement::run() {
  // Each row is stepped past; a failure still throws through step.
  while (step()) {
  }
}

bool SQLiteStatement::isNull(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

std::string SQLiteStatement::text(int column) const {
  const auto* p = sqlite3_column_text(stmt_, column);
  // The length is read after the text pointer, so it counts the bytes of that converted text.
  int n = sqlite3_column_bytes(stmt_, column);
  // A NULL column gives a null pointer, and an empty one gives zero bytes.
  if (p == nullptr || n <= 0) return {};
  return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
}

std::optional<std::string> SQLiteStatement::optionalText(int column) const {
  if (isNull(column)) return std::nullopt;
  return text(column);
}

std::string SQLiteStatement::blob(int column) const {
  const void* p = sqlite3_column_blob(stmt_, column);
  int n = sqlite3_column_bytes(stmt_, column);
  if (p == nullptr || n <= 0) return {};
  return std::string(static_cast<const char*>(p), static_cast<std::size_t>(n));
}

std::int64_t SQLiteStatement::int64(int column) const {
  return sqlite3_column_int64(stmt_, column);
}

std::optional<std::int64_t> SQLiteStatement::optionalInt64(int column) const {
  if (isNull(column)) return std::nullopt;
  return int64(column);
}

double SQLiteStatement::real(int column) const { return sqlite3_column_double(stmt_, column); }

}  // namespace varnel
