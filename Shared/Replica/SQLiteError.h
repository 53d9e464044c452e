#pragma once

#include <cstdint>
#include <string>

#include "Shared/Base/Error.h"

struct sqlite3;

namespace varnel {

// A failure reported by SQLite: domain "SQLite", the connection's result code
// and its message. Immutable.
class SQLiteError : public Error {
 public:
  SQLiteError(int resultCode, std::string message)
      : resultCode_(resultCode), message_(std::move(message)) {}

  // The connection's current result code (sqlite3_errcode) and message.
  static SQLiteError fromConnection(sqlite3* db);

  int resultCode() const { return resultCode_; }
  const std::string& message() const { return message_; }

  std::string errorDomain() const override { return "SQLite"; }
  std::int64_t errorCode() const override { return resultCode_; }
  std::string description() const override { return message_; }

 private:
  int resultCode_;
  std::string message_;
};

}  // namespace varnel
