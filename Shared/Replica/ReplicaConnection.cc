#include "Shared/Replica/ReplicaConnection.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

#include "Shared/Base/Error.h"
#include "Shared/Records/StorageClientError.h"
#include "Shared/Records/TypedIdentifier.h"
#include "Shared/Support/SyncPoint.h"

namespace varnel {

const char* const ReplicaConnection::kNodeColumns =
    "id, drive_id, parent_id, kind, name, metadata_version, content_version_id, size_bytes, "
    "created_at, updated_at, deleted";

namespace {

// The log's length at which a commit checkpoints it, as SQLite's own hook
// does by default.
constexpr int kCheckpointFrames = 1000;

constexpr const char* kUpsertMetadata =
    "INSERT INTO metadata(key, value) VALUES(?, ?) ON CONFLICT(key) DO UPDATE SET "
    "value=excluded.value";

// Runs `body`, then `end`, also when `body` throws.
void runThenEnd(const std::function<void()>& body, const std::function<void()>& end) {
  try {
    body();
  } catch (...) {
    end();
    throw;
  }
  end();
}

// Whether `sql` names the metadata table: the word alone, not a column such
// as "metadata_version".
bool namesMetadataTable(std::string_view sql) {
  constexpr std::string_view kTable = "metadata";
  const auto wordCharacter = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
  };
  for (std::size_t at = sql.find(kTable); at != std::string_view::npos;
       at = sql.find(kTable, at + 1)) {
    const std::size_t end = at + kTable.size();
    if ((at == 0 || !wordCharacter(sql[at - 1])) &&
        (end == sql.size() || !wordCharacter(sql[end]))) {
      return true;
    }
  }
  return false;
}

}  // namespace

void ReplicaConnection::Closer::operator()(sqlite3* db) const { sqlite3_close_v2(db); }

ReplicaConnection::ReplicaConnection(const std::filesystem::path& databaseURL) {
  std::error_code ignored;
  const bool logIsNew = !std::filesystem::exists(databaseURL.string() + "-wal", ignored);

  sqlite3* raw = nullptr;
  int rc =
      sqlite3_open_v2(databaseURL.c_str(), &raw,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  // Even a failed open may hand back a handle that must be closed.
  db_.reset(raw);
  if (rc != SQLITE_OK || raw == nullptr) {
    throw PosixError(EIO, "cannot open the replica database");
  }
  if (sqlite3_busy_timeout(raw, 5000) != SQLITE_OK) {
    throw PosixError(EIO, "cannot set the replica's busy timeout");
  }
  if (holdTrace_) holdTrace_->watchStatements(raw);
  // A failure from here on destroys db_, which closes the connection.
  createSchema();
  openLogForSync(logIsNew);
  openReader(databaseURL);
}

void ReplicaConnection::openReader(const std::filesystem::path& databaseURL) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(databaseURL.c_str(), &raw,
                                 SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX, nullptr);
  std::unique_ptr<sqlite3, Closer> reader(raw);
  if (rc != SQLITE_OK || raw == nullptr) {
    throw PosixError(EIO, "cannot open the replica database for reading");
  }
  // A reader of a log waits only while another connection recovers it.
  if (sqlite3_busy_timeout(raw, 5000) != SQLITE_OK) {
    throw PosixError(EIO, "cannot set the replica's busy timeout");
  }
  reader_ = std::move(reader);
}

bool ReplicaConnection::readBeside(std::string_view sql, const Bindings& bindings,
                                   const std::function<void(SQLiteStatement&)>& use) {
  // A pragma tells of the connection it runs on: the writer's settings are
  // the replica's.
  if (sql.starts_with("PRAGMA")) return false;
  RecursiveMutexLock hold(readerLock_);
  if (readerSnapshotStale_.exchange(false)) endReaderSnapshot();
  SQLiteStatement statement = readerStatements_.statement(reader_.get(), sql);
  if (!sqlite3_stmt_readonly(statement.handle())) return false;
  statement.bind(bindings);
  // The statement is reset when it goes out of scope, under the lock: the
  // reader keeps no snapshot open between reads, so the next one starts
  // from the newest commit.
  use(statement);
  return true;
}

ReplicaConnection::~ReplicaConnection() = default;

std::string ReplicaConnection::selectNodes(std::string_view rest) {
  return std::string("SELECT ") + kNodeColumns + std::string(rest);
}

void ReplicaConnection::openLogForSync(bool logIsNew) {
  // Commits leave the log unsynchronized (synchronous NORMAL, which keeps the
  // database whole at a power cut but may lose the last commits); each
  // operation then syncs the log itself before it returns, outside the lock
  // and shared with the other threads' commits. The log stays the same file
  // while this connection is open: SQLite rewrites it from its start after a
  // checkpoint and removes it only when the last connection closes.
  const std::filesystem::path log = sqlite3_db_filename(db_.get(), "main") + std::string("-wal");
  const int fd = ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw PosixError(EIO, "cannot open the replica's log");
  logFile_.emplace(fd);
  if (logIsNew) {
    // SQLite syncs the folder of a log it created at the log's first sync,
    // which NORMAL leaves to the first checkpoint: the log's name must be as
    // durable as what it holds.
    FileDescriptor folder(::open(log.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0 || ::fsync(folder.get()) != 0) {
      throw PosixError(EIO, "cannot synchronize the replica's folder");
    }
  }
  logSync_ = std::make_unique<GroupSync>([fd] {
    TEST_SYNC_POINT("ReplicaConnection::syncingLog");
    if (::fdatasync(fd) != 0) throw PosixError(errno, "cannot synchronize the replica's log");
  });
  execute("PRAGMA synchronous=NORMAL");
  sqlite3_wal_hook(db_.get(), &ReplicaConnection::logCommitted, this);
}

int ReplicaConnection::logCommitted(void* context, sqlite3* db, const char* name,
                                    int frames) noexcept {
  static_cast<ReplicaConnection*>(context)->noteLogCommit();
  if (frames >= kCheckpointFrames) sqlite3_wal_checkpoint(db, name);
  return SQLITE_OK;
}

void ReplicaConnection::noteLogCommit() noexcept NO_THREAD_SAFETY_ANALYSIS {
  // SQLite calls the hook on the thread whose statement committed, which
  // holds lock_ for the statement's life.
  if (!logSyncWaived_) owedLogSync_ = logSync_->ticket();
  latestCommitInProcess_ = commitsInProcess_.fetch_add(1, std::memory_order_acq_rel) + 1;
  if (metadataWritten_) {
    metadataWritten_ = false;
    metadataCommitsInProcess_.fetch_add(1, std::memory_order_acq_rel);
  }
  // A thread reading together beside the writer must not read on from a
  // snapshot older than its own commit.
  if (readerTogether_.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
    readerSnapshotStale_ = true;
  }
}

ReplicaConnection::Hold::Hold(const ReplicaConnection& connection, ReplicaHoldTrace::Place where)
    : connection_(connection), exceptionsInFlight_(std::uncaught_exceptions()) {
  if (connection_.holdTrace_) asked_ = ReplicaHoldTrace::Clock::now();
  connection_.lock_.lock();
  if (++connection_.holdDepth_ == 1) {
    connection_.holder_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    if (connection_.holdTrace_) {
      acquired_ = ReplicaHoldTrace::Clock::now();
      where_ = where;
      traced_ = true;
    }
  }
}

ReplicaConnection::Hold::~Hold() noexcept(false) {
  std::uint64_t owed = 0;
  if (--connection_.holdDepth_ == 0) {
    owed = connection_.owedLogSync_;
    connection_.owedLogSync_ = 0;
    connection_.holder_.store(std::thread::id(), std::memory_order_relaxed);
  }
  const auto released = traced_ ? ReplicaHoldTrace::Clock::now() : asked_;
  connection_.lock_.unlock();
  if (traced_) connection_.holdTrace_->note(where_, asked_, acquired_, released);
  // Leaving by an exception, the operation reports a failure anyway.
  if (owed != 0 && std::uncaught_exceptions() == exceptionsInFlight_) {
    connection_.logSync_->waitDurable(owed);
  }
}

std::uint64_t ReplicaConnection::latestCommitInProcess() const {
  Hold hold(*this);
  return latestCommitInProcess_;
}

SQLiteStatement ReplicaConnection::prepare(std::string_view sql, const Bindings& bindings) {
  Hold hold(*this);
  // After SQLite ended our transaction, a statement would run on its own and
  // commit at once: a part of a change that the caller will see fail.
  if (transactionAbandoned()) {
    throw SQLiteError(SQLITE_ABORT, "the transaction was rolled back after a failure");
  }
  if (failingStatementCountdown_ > 0 && --failingStatementCountdown_ == 0) {
    // What a full disk does to a write: the statement fails and SQLite rolls
    // the whole transaction back.
    if (!sqlite3_get_autocommit(db_.get())) {
      sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
    }
    throw SQLiteError(SQLITE_FULL, "database or disk is full (injected)");
  }
  SQLiteStatement statement = statements_.statement(db_.get(), sql);
  const bool writes = !sqlite3_stmt_readonly(statement.handle());
  // Known by its text, so raw statements count too; a write that only reads
  // the table, or that rolls back, costs one needless count, never a missed
  // one.
  if (writes && namesMetadataTable(sql)) metadataWritten_ = true;
  // A write cannot join a shared read: its snapshot may be older than the
  // newest commit, and SQLite would refuse the upgrade as "locked".
  if (readTogetherOpen_ && writes) endReadTogether();
  statement.bind(bindings);
  return statement;
}

void ReplicaConnection::execute(std::string_view sql, const Bindings& bindings) {
  Hold hold(*this);
  prepare(sql, bindings).run();
}

void ReplicaConnection::readTogether(const std::function<void()>& body) {
  if (readsBeside()) return readTogetherBeside(body);
  Hold hold(*this);
  if (transactionOpen_ || readTogetherOpen_) return body();
  execute("BEGIN");
  readTogetherOpen_ = true;
  runThenEnd(body, [this] { endReadTogether(); });
}

void ReplicaConnection::readTogetherAgreeing(const std::function<bool()>& body) {
  bool agreed = false;
  readTogether([&] { agreed = body(); });
  if (agreed) return;
  Hold hold(*this);
  readTogether([&] { body(); });
}

void ReplicaConnection::readTogetherBeside(const std::function<void()>& body) {
  RecursiveMutexLock hold(readerLock_);
  const std::thread::id self = std::this_thread::get_id();
  if (readerTogether_.load(std::memory_order_relaxed) == self) return body();
  // Deferred: the snapshot is taken by the first read. Prepared once and
  // kept, as every request's reads begin one.
  readerStatements_.statement(reader_.get(), "BEGIN").run();
  readerTogether_.store(self, std::memory_order_relaxed);
  readerSnapshotStale_ = false;
  runThenEnd(body, [this] {
    readerTogether_.store(std::thread::id(), std::memory_order_relaxed);
    readerSnapshotStale_ = false;
    endReaderSnapshot();
  });
}

void ReplicaConnection::endReaderSnapshot() noexcept {
  RecursiveMutexLock hold(readerLock_);
  // Nothing was written, so ending it either way loses nothing.
  if (sqlite3_get_autocommit(reader_.get()) != 0) return;
  try {
    readerStatements_.statement(reader_.get(), "COMMIT").run();
  } catch (...) {
    sqlite3_exec(reader_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
  }
}

void ReplicaConnection::endReadTogether() noexcept {
  Hold hold(*this);
  if (!readTogetherOpen_) return;
  readTogetherOpen_ = false;
  // Nothing was written, so ending it either way loses nothing.
  if (sqlite3_get_autocommit(db_.get()) != 0) return;
  if (sqlite3_exec(db_.get(), "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
  }
}

void ReplicaConnection::beginTransaction() {
  Hold hold(*this);
  endReadTogether();
  execute("BEGIN IMMEDIATE");
  transactionOpen_ = true;
}

void ReplicaConnection::commitTransaction() {
  Hold hold(*this);
  execute("COMMIT");
  transactionOpen_ = false;
  movesToUndo_.clear();
}

void ReplicaConnection::transactionWithoutSync(const std::function<void()>& body) {
  Hold hold(*this);
  if (transactionOpen_) return body();
  // The next sync of the log, whoever owes it, covers this commit too.
  logSyncWaived_ = true;
  try {
    transaction(body);
  } catch (...) {
    logSyncWaived_ = false;
    throw;
  }
  logSyncWaived_ = false;
}

void ReplicaConnection::rollbackIgnoringErrors() noexcept {
  Hold hold(*this);
  transactionOpen_ = false;
  try {
    execute("ROLLBACK");
  } catch (...) {
    // The caller's error is the one passed on; a rollback that fails leaves
    // nothing of the transaction committed either way.
    logWithoutThrowing([&] { logger_.dropped(LogLevel::error, "replica_rollback_failed"); });
  }
  // The rows that named the moved files are gone again; so must the moves
  // be, or the upload rows would point at files that are not there.
  for (auto it = movesToUndo_.rbegin(); it != movesToUndo_.rend(); ++it) {
    std::error_code ec;
    std::filesystem::rename(it->second, it->first, ec);
    if (ec) {
      logger_.error("unsent_move_undo_failed", {LogField::pub("error", ec.message())});
    }
  }
  movesToUndo_.clear();
}

void ReplicaConnection::undoMoveOnRollback(std::filesystem::path source,
                                           std::filesystem::path destination) {
  Hold hold(*this);
  if (transactionOpen_) movesToUndo_.emplace_back(std::move(source), std::move(destination));
}

bool ReplicaConnection::transactionAbandoned() const {
  Hold hold(*this);
  return transactionOpen_ && sqlite3_get_autocommit(db_.get()) != 0;
}

void ReplicaConnection::forEachRow(std::string_view sql, const Bindings& bindings,
                                   const std::function<void(const SQLiteStatement&)>& row) {
  if (readsBeside() && readBeside(sql, bindings, [&](SQLiteStatement& statement) {
        while (statement.step()) row(statement);
      })) {
    return;
  }
  Hold hold(*this);
  SQLiteStatement statement = prepare(sql, bindings);
  while (statement.step()) row(statement);
}

StorageNode ReplicaConnection::nodeFromRow(const SQLiteStatement& row, int first) {
  auto kind = storageNodeKindFromText(row.text(first + 3));
  if (row.isNull(first + 3) || !kind) throw StorageClientError::invalidResponse();
  StorageNode n;
  n.id = row.text(first);
  n.driveId = row.text(first + 1);
  n.parentId = row.optionalText(first + 2);
  n.kind = *kind;
  n.name = row.text(first + 4);
  n.metadataVersion = row.int64(first + 5);
  n.contentVersionId = row.optionalText(first + 6);
  n.sizeBytes = row.optionalInt64(first + 7);
  n.createdAt = Date::fromSecondsSince1970(row.real(first + 8));
  n.updatedAt = Date::fromSecondsSince1970(row.real(first + 9));
  n.deleted = row.int64(first + 10) != 0;
  return n;
}

std::vector<StorageNode> ReplicaConnection::nodes(std::string_view sql, const Bindings& bindings) {
  std::vector<StorageNode> result;
  forEachRow(sql, bindings, [&](const SQLiteStatement& s) { result.push_back(nodeFromRow(s)); });
  return result;
}

ReplicaConnection::ChangeStamp ReplicaConnection::changeStamp() {
  Hold hold(*this);
  return {static_cast<std::int64_t>(sqlite3_total_changes64(db_.get())),
          queryInt("PRAGMA data_version")};
}

std::pair<ReplicaConnection::ChangeStamp, ReplicaConnection::ChangeStamp>
ReplicaConnection::stampedChange(const std::function<void()>& change) {
  Hold hold(*this);
  const ChangeStamp before = changeStamp();
  change();
  return {before, changeStamp()};
}

std::int64_t ReplicaConnection::queryInt(std::string_view sql, const Bindings& bindings) {
  std::optional<std::int64_t> value;
  if (readsBeside() && readBeside(sql, bindings, [&](SQLiteStatement& statement) {
        if (!statement.step()) throw SQLiteError::fromConnection(reader_.get());
        value = statement.int64(0);
      })) {
    return *value;
  }
  Hold hold(*this);
  SQLiteStatement statement = prepare(sql, bindings);
  if (!statement.step()) throw lastError();
  return statement.int64(0);
}

std::optional<std::string> ReplicaConnection::metadataValue(std::string_view key) {
  std::optional<std::string> value;
  forEachRow("SELECT value FROM metadata WHERE key = ?", {Binding::text(std::string(key))},
             [&](const SQLiteStatement& row) {
               if (!value) value = row.text(0);
             });
  return value;
}

std::optional<std::string> ReplicaConnection::metadataValueOrAbsent(std::string_view key) {
  try {
    return metadataValue(key);
  } catch (const Error& e) {
    logger_.error("metadata_read_failed", {LogField::pub("error", e.description())});
    return std::nullopt;
  }
}

void ReplicaConnection::setMetadataValue(std::string_view key, std::string_view value) {
  execute(kUpsertMetadata, {Binding::text(std::string(key)), Binding::text(std::string(value))});
}

void ReplicaConnection::removeMetadataValue(std::string_view key) {
  execute("DELETE FROM metadata WHERE key = ?", {Binding::text(std::string(key))});
}

SQLiteError ReplicaConnection::lastError() const { return SQLiteError::fromConnection(db_.get()); }

std::int64_t ReplicaConnection::lastChangeCount() const {
  Hold hold(*this);
  return sqlite3_changes64(db_.get());
}

bool ReplicaConnection::hasColumn(std::string_view table, std::string_view column) {
  // The table name is part of the statement text; only a plain identifier
  // may get there.
  bool plain = !table.empty();
  for (char c : table) {
    plain = plain && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '_');
  }
  if (!plain) throw PosixError(EINVAL, "not a table name");
  bool found = false;
  forEachRow("PRAGMA table_info(" + std::string(table) + ")", {},
             [&](const SQLiteStatement& s) { found = found || s.text(1) == column; });
  return found;
}

void ReplicaConnection::writeActivity(ActivityKind kind, std::string_view driveId,
                                      const std::optional<std::string>& nodeId,
                                      std::string_view name,
                                      const std::optional<std::string>& detail,
                                      std::optional<std::int64_t> sizeBytes,
                                      std::optional<std::int64_t> changeCount) {
  try {
    execute(
        "INSERT INTO activity(id, timestamp, kind, drive_id, node_id, name, detail,\n"
        "  size_bytes, change_count)\nVALUES(?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {Binding::text(makeUUIDString()), Binding::real(Date::now().secondsSince1970()),
         Binding::text(toText(kind)), Binding::text(std::string(driveId)), Binding::text(nodeId),
         Binding::text(std::string(name)), Binding::text(detail), Binding::int64(sizeBytes),
         Binding::int64(changeCount)});
    execute(
        "DELETE FROM activity WHERE id IN (\n"
        "  SELECT id FROM activity ORDER BY timestamp DESC LIMIT -1 OFFSET 1000\n)");
  } catch (...) {
    logger_.error("activity_persist_failed", {LogField::pub("kind", toText(kind))});
    if (transactionAbandoned()) throw;
  }
}

}  // namespace varnel
