/*
 * Builds an SQLiteError from a connection's last code and message, or SQLITE_MISUSE without a
 * connection.
 */
#include "Shared/Replica/SQLiteError.h"

#include <sqlite3.h>

namespace varnel {

SQLiteError SQLiteError::fromConnection(sqlite3* db) {
  if (db == nullptr) return SQLiteError(SQLITE_MISUSE, "no database connection");
  const char* message = sqlite3_errmsg(db);
  return SQLiteError(sqlite3_errcode(db), message != nullptr ? message : "");
}

}  // namespace varnel
