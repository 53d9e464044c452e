#include "Shared/Replica/SQLiteStatementCache.h"

#include <sqlite3.h>

namespace varnel {

SQLiteStatementCache::~SQLiteStatementCache() {
  for (auto& [text, entry] : entries_) sqlite3_finalize(entry.stmt);
}

SQLiteStatement SQLiteStatementCache::statement(sqlite3* db, std::string_view sql) {
  auto found = entries_.find(sql);
  if (found != entries_.end()) {
    if (found->second.lent) return SQLiteStatement(db, sql);
    found->second.lent = true;
    return SQLiteStatement(db, found->second.stmt, &found->second.lent);
  }
  SQLiteStatement fresh(db, sql);
  if (entries_.size() >= capacity_) dropIdle();
  if (entries_.size() >= capacity_) return fresh;
  // Entries stay where they are when the map grows (nodes never move), so
  // the flag a lent statement points at stays valid.
  Entry& entry = entries_.emplace(std::string(sql), Entry{nullptr, true}).first->second;
  entry.stmt = fresh.release();
  return SQLiteStatement(db, entry.stmt, &entry.lent);
}

void SQLiteStatementCache::dropIdle() noexcept {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->second.lent) {
      ++it;
      continue;
    }
    sqlite3_finalize(it->second.stmt);
    it = entries_.erase(it);
  }
}

}  // namespace varnel
