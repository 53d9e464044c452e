#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "Shared/Replica/SQLiteStatement.h"

struct sqlite3;
struct sqlite3_stmt;

namespace varnel {

// The prepared statements of one connection, kept by their text so a query
// that runs again skips SQLite's parser and planner. A statement handed out
// is lent: when it goes out of scope it is reset and its bindings cleared,
// and the next request for the same text gets it again. A text whose
// statement is still lent (a query run again from inside its own rows) gets
// a statement of its own, finalized after use.
//
// Not thread safe: the owner serializes every call and the life of every
// statement handed out with one lock, and destroys the cache before it
// closes the connection.
class SQLiteStatementCache {
 public:
  // At most `capacity` texts are kept; past that the statements not lent
  // out are dropped, so statement texts built at run time cannot grow the
  // cache without bound.
  explicit SQLiteStatementCache(std::size_t capacity = 256) : capacity_(capacity) {}
  ~SQLiteStatementCache();
  SQLiteStatementCache(const SQLiteStatementCache&) = delete;
  SQLiteStatementCache& operator=(const SQLiteStatementCache&) = delete;

  // The statement for `sql` on `db`, ready for binding; throws SQLiteError.
  SQLiteStatement statement(sqlite3* db, std::string_view sql);

  // How many texts are kept.
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    sqlite3_stmt* stmt = nullptr;
    bool lent = false;
  };
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
      return std::hash<std::string_view>{}(text);
    }
  };

  // Finalizes and forgets every statement not lent out.
  void dropIdle() noexcept;

  std::size_t capacity_;
  std::unordered_map<std::string, Entry, TextHash, std::equal_to<>> entries_;
};

}  // namespace varnel
