#pragma once

// One connection to the replica database "replica.sqlite", which both
// programs open: the connection, its lock, its statements and transactions,
// the schema, and the rows every part of the replica writes (metadata,
// activity, diagnostics). The schema, the metadata keys and the stored value
// forms are the contract between the programs and with databases that
// already exist.
//
// Only the classes of this folder speak SQL; they run it through this one.
//
// Thread safety: every statement runs under the connection's recursive lock,
// from prepare to finalize; a change of several statements holds it from
// "BEGIN IMMEDIATE" to "COMMIT" or "ROLLBACK". Any thread may call any
// operation. Across connections and processes SQLite admits one writer at a
// time and a connection that finds the database locked waits up to 5000 ms.
//
// Reads beside the writer: a read helper (forEachRow, nodes, queryInt,
// metadataValue) called by a thread that does not hold the lock runs on a
// second, read-only connection to the same file, under a lock of its own,
// so it never waits behind another thread's change. It sees the last
// committed state as of its statement's start: never a change still open,
// never a state older than one the calling thread committed before it. A
// thread that holds the lock (a Hold, a transaction, readTogether) reads
// through the writer, which shows its own uncommitted writes and, under one
// hold, a state no other thread changes meanwhile; so a part that needs
// several reads to agree takes a Hold around them. The rows of a read on
// the reader are handed out inside its statement: a row callback must not
// change the replica.
//
// Durability: every operation that changed the replica returns only once the
// write-ahead log holding the change is synchronized, as synchronous FULL
// would make it; but the sync runs after the lock is let go, and the changes
// of every thread that committed meanwhile share one sync (group commit): a
// commit never waits behind another's sync while holding the replica, and
// concurrent changes cost one sync, not one each.
//
// A change is whole or absent: when SQLite itself ends a transaction after a
// failure (SQLITE_FULL, SQLITE_IOERR, SQLITE_NOMEM, an interrupt), no later
// statement of that change runs, even where the failure itself is one the
// replica otherwise swallows (activity and diagnostic rows); the change
// throws.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "Shared/Base/FileDescriptor.h"
#include "Shared/Base/Logger.h"
#include "Shared/Base/Mutex.h"
#include "Shared/Records/ActivityKind.h"
#include "Shared/Records/StorageNode.h"
#include "Shared/Replica/ReplicaBinding.h"
#include "Shared/Replica/ReplicaHoldTrace.h"
#include "Shared/Replica/SQLiteError.h"
#include "Shared/Replica/SQLiteStatement.h"
#include "Shared/Replica/SQLiteStatementCache.h"
#include "Shared/Support/GroupSync.h"

struct sqlite3;

namespace varnel {

class ReplicaStoreTestAccess;

class ReplicaConnection {
 public:
  using Binding = ReplicaBinding;
  using Bindings = std::vector<Binding>;

  // The lock, held for a scope. When the outermost hold of a thread ends
  // after a commit, it waits, with the lock let go, until the log sync
  // covering that commit has ended; a failed sync throws from here (unless
  // the scope is already being left by an exception).
  class SCOPED_CAPABILITY Hold {
   public:
    // `where`, the place that takes the hold, is what the hold trace names.
    explicit Hold(const ReplicaConnection& connection,
                  ReplicaHoldTrace::Place where = ReplicaHoldTrace::Place::here())
        ACQUIRE(connection.lock_);
    ~Hold() noexcept(false) RELEASE();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    const ReplicaConnection& connection_;
    const int exceptionsInFlight_;
    // Set only while the hold trace is on, for an outermost hold.
    ReplicaHoldTrace::Place where_;
    ReplicaHoldTrace::Clock::time_point asked_;
    ReplicaHoldTrace::Clock::time_point acquired_;
    bool traced_ = false;
  };

  // Opens (read-write, create, full mutex), sets the 5000 ms busy timeout,
  // WAL (synchronized by the connection itself, see above), foreign keys,
  // creates every table and index, migrates older column sets and seeds
  // missing confirmed rows. Throws PosixError(EIO) when the file cannot be
  // opened, SQLiteError otherwise.
  explicit ReplicaConnection(const std::filesystem::path& databaseURL);
  ~ReplicaConnection();
  ReplicaConnection(const ReplicaConnection&) = delete;
  ReplicaConnection& operator=(const ReplicaConnection&) = delete;

  // The condition that picks the names holding a character outside ASCII.
  // The index "node_non_ascii_name" holds exactly the rows it picks, and
  // SQLite takes that index only for a query carrying this very text, so a
  // query that wants them writes it as it stands (never as a bound value).
  static constexpr const char* kNonAsciiNameTerm = "name GLOB '*[^\x01-\x7f]*'";

  // The lock every statement runs under, for the annotations of the classes
  // that take a Hold.
  RecursiveMutex& lock() const RETURN_CAPABILITY(lock_) { return lock_; }
  // Whether the calling thread holds lock(), by a Hold.
  bool heldByThisThread() const {
    return holder_.load(std::memory_order_relaxed) == std::this_thread::get_id();
  }

  // ---- Transactions ----

  // Runs `body` as one immediate transaction under the lock and returns its
  // result. A failing body or commit is rolled back (a failing rollback is
  // ignored) and its error rethrown. Transactions do not nest: the body runs
  // single statements and statement-level operations only.
  template <typename Body>
  std::invoke_result_t<Body&> transaction(
      Body&& body, ReplicaHoldTrace::Place where = ReplicaHoldTrace::Place::here());

  // Runs `body` with the reads it makes in one read transaction: one
  // snapshot, and one pair of shared-memory locks instead of a pair per
  // statement (a listing makes a dozen reads). A thread that does not hold
  // the lock reads together on the reader, whose lock it holds throughout;
  // the reads `body` makes under a Hold still go to the writer. Either lock
  // is held throughout, so `body` must not wait on anything that may wait
  // on the replica. A change begun or committed inside ends the shared read
  // first; the reads after it each see the newest state again.
  void readTogether(const std::function<void()>& body);
  // The same for reads that name rows by what the process keeps beside the
  // replica (the identifiers completed creates took): a snapshot on the
  // reader may be older or newer than that. `body` returns whether its
  // reads agreed with it; when they did not, `body` runs once more under the
  // lock, where the two change together.
  void readTogetherAgreeing(const std::function<bool()>& body);

  // A transaction committed without a sync of its own, for a record whose
  // loss at a power cut costs nothing (the next success writes it again):
  // the next durable commit syncs it with itself, and the connection is
  // durable again before this returns, on every path. Inside an open
  // transaction it runs `body` as part of it.
  void transactionWithoutSync(const std::function<void()>& body);
  // Whether SQLite ended the transaction this connection opened; a
  // swallowed failure checks it before letting the change go on.
  bool transactionAbandoned() const;

  // A staged file the open transaction moved (source, destination): moved
  // back when the transaction rolls back, so no row names a file that is
  // not there. Outside a transaction there is nothing to undo.
  void undoMoveOnRollback(std::filesystem::path source, std::filesystem::path destination);

  // ---- Statements ----

  // Runs the first statement of `sql` to its end, discarding rows.
  void execute(std::string_view sql, const Bindings& bindings = {});

  // Prepares `sql` and binds. REQUIRES lock_ for the statement's life.
  // Throws instead of preparing while a transaction of this connection is
  // open in name only, SQLite having ended it after a failure.
  SQLiteStatement prepare(std::string_view sql, const Bindings& bindings = {});

  // Calls `row` for every row of `sql`. A failure while stepping throws.
  void forEachRow(std::string_view sql, const Bindings& bindings,
                  const std::function<void(const SQLiteStatement&)>& row);

  // Nodes of a query that selects kNodeColumns, in row order. A row whose
  // kind is neither "file" nor "folder" fails the whole read with
  // StorageClientError::invalidResponse.
  std::vector<StorageNode> nodes(std::string_view sql, const Bindings& bindings = {});
  // The node in the kNodeColumns of `row` from column `first` on (a query
  // may select the columns of two tables side by side); throws as nodes()
  // does for a row of another kind.
  static StorageNode nodeFromRow(const SQLiteStatement& row, int first = 0);
  // How many columns kNodeColumns names.
  static constexpr int kNodeColumnCount = 11;

  // Column 0 of the first row as an integer; no row throws SQLiteError.
  std::int64_t queryInt(std::string_view sql, const Bindings& bindings = {});

  // The connection's last failure.
  SQLiteError lastError() const;
  // The rows the last INSERT, UPDATE or DELETE of this connection changed;
  // meaningful only under a Hold taken before that statement.
  std::int64_t lastChangeCount() const;

  // "id, drive_id, parent_id, kind, name, metadata_version,
  // content_version_id, size_bytes, created_at, updated_at, deleted"
  static const char* const kNodeColumns;
  // "SELECT " + kNodeColumns + rest.
  static std::string selectNodes(std::string_view rest);

  // What tells a reader whether the replica changed since it last looked:
  // the rows this connection has changed, and the database's data version
  // (moved by commits of other connections).
  using ChangeStamp = std::pair<std::int64_t, std::int64_t>;
  ChangeStamp changeStamp();
  // How many commits the connections of this process have made to any
  // replica: a reader that found rows in some state at one count knows this
  // process left them so while the count stays. Commits of other processes
  // are not counted: only for rows no other process changes (a Drive's
  // nodes, uploads and revocation belong to the process serving the Drive;
  // the host only brings trashed nodes back). Costs one atomic load, no lock
  // and no statement.
  static std::uint64_t commitsInProcess() noexcept {
    return commitsInProcess_.load(std::memory_order_acquire);
  }
  // How many of those commits may have changed the metadata table: a value
  // that only this process writes, read at one count, holds while it stays.
  static std::uint64_t metadataCommitsInProcess() noexcept {
    return metadataCommitsInProcess_.load(std::memory_order_acquire);
  }
  // The count commitsInProcess() reached with this connection's latest
  // commit. Read under a hold that spanned the commit, the count that commit
  // made: equal to commitsInProcess() later, nothing committed since.
  std::uint64_t latestCommitInProcess() const;
  // Runs `change` under the lock, so no other thread of this connection
  // changes the replica between the stamps taken before and after it;
  // returns the two stamps.
  std::pair<ChangeStamp, ChangeStamp> stampedChange(const std::function<void()>& change);

  // ---- Metadata, activity and diagnostics ----

  // The value of a metadata key, or nothing when absent. Throws SQLiteError
  // when the read fails.
  std::optional<std::string> metadataValue(std::string_view key);
  // The same, with a failed read counting as absent (and logged).
  std::optional<std::string> metadataValueOrAbsent(std::string_view key);
  void setMetadataValue(std::string_view key, std::string_view value);
  void removeMetadataValue(std::string_view key);

  // Writes one activity row and keeps the newest 1000. A failure is logged
  // as "activity_persist_failed" and swallowed, unless it ended the caller's
  // transaction: then it is rethrown, so the whole change fails.
  void writeActivity(ActivityKind kind, std::string_view driveId,
                     const std::optional<std::string>& nodeId, std::string_view name,
                     const std::optional<std::string>& detail,
                     std::optional<std::int64_t> sizeBytes,
                     std::optional<std::int64_t> changeCount);

  // A failure is logged as "diagnostic_persist_failed" and swallowed, unless
  // it ended the caller's transaction: then it is rethrown. Outside a
  // transaction it never throws.
  void recordDiagnostic(std::string_view category, std::string_view message,
                        const std::map<std::string, std::string>& fields = {});

 private:
  friend class ReplicaStoreTestAccess;

  struct Closer {
    void operator()(sqlite3* db) const;
  };

  // Whether `table` has `column`. The table must be a plain identifier.
  bool hasColumn(std::string_view table, std::string_view column);
  void migratePendingOperationColumns();
  void createSchema();
  void migrateUploadColumns();
  void seedConfirmedNodes();

  // SQLite's hook after each commit to the log: records the sync the
  // committing thread owes, and checkpoints as SQLite's own hook would.
  static int logCommitted(void* connection, sqlite3* db, const char* name, int frames) noexcept;
  void openLogForSync(bool logIsNew);
  void noteLogCommit() noexcept;

  void beginTransaction();
  void commitTransaction();
  void rollbackIgnoringErrors() noexcept;
  // Ends the read transaction of readTogether(), when one is open.
  void endReadTogether() noexcept;

  // readTogether() of a thread that does not hold lock_.
  void readTogetherBeside(const std::function<void()>& body);
  // Ends the reader's shared read, when one is open.
  void endReaderSnapshot() noexcept;

  // Opens the read-only connection, once the schema exists.
  void openReader(const std::filesystem::path& databaseURL);
  // Whether a read of the calling thread goes to the reader.
  bool readsBeside() const { return reader_ != nullptr && !heldByThisThread(); }
  // Runs `use` with `sql` prepared and bound on the reader, under its lock;
  // false (and `use` not run) for a statement that writes or a pragma, which
  // belong to the writer.
  bool readBeside(std::string_view sql, const Bindings& bindings,
                  const std::function<void(SQLiteStatement&)>& use);

  // Set once at open when the environment asks for it (see
  // ReplicaHoldTrace); declared before db_, whose statements it watches.
  const std::unique_ptr<const ReplicaHoldTrace> holdTrace_ = ReplicaHoldTrace::fromEnvironment();
  std::unique_ptr<sqlite3, Closer> db_;
  mutable RecursiveMutex lock_;
  // Holds of lock_ by its owning thread, and the log sync the owner's commits
  // wait for once the outermost hold ends (0: none).
  mutable int holdDepth_ GUARDED_BY(lock_) = 0;
  mutable std::uint64_t owedLogSync_ GUARDED_BY(lock_) = 0;
  std::uint64_t latestCommitInProcess_ GUARDED_BY(lock_) = 0;
  // Whether a statement since this connection's last commit may have
  // written the metadata table.
  bool metadataWritten_ GUARDED_BY(lock_) = false;
  // Set while a commit that needs no sync of its own runs.
  bool logSyncWaived_ GUARDED_BY(lock_) = false;
  // The write-ahead log, open for its syncs, and the syncs shared between
  // the threads that commit.
  std::optional<FileDescriptor> logFile_;
  std::unique_ptr<GroupSync> logSync_;
  // Declared after db_, so its statements are finalized before the
  // connection closes.
  SQLiteStatementCache statements_ GUARDED_BY(lock_);
  // Set from "BEGIN IMMEDIATE" to the end of the transaction.
  bool transactionOpen_ GUARDED_BY(lock_) = false;
  bool readTogetherOpen_ GUARDED_BY(lock_) = false;
  // Staged files the open transaction moved (source, destination): moved
  // back when it rolls back.
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> movesToUndo_
      GUARDED_BY(lock_);
  // Test-only fault injection: when positive, the statement it counts down
  // to fails as a full disk would (see ReplicaStoreTestAccess). Zero outside
  // tests, which costs one comparison per statement.
  std::int64_t failingStatementCountdown_ GUARDED_BY(lock_) = 0;
  // The thread holding lock_ by a Hold, or none; written only by that
  // thread, so a thread compares it with its own id without the lock.
  mutable std::atomic<std::thread::id> holder_{};
  // The read-only connection and its statements (declared after the
  // writer's, so it closes first and the writer, the last to close, may
  // end the log).
  std::unique_ptr<sqlite3, Closer> reader_;
  mutable RecursiveMutex readerLock_;
  SQLiteStatementCache readerStatements_ GUARDED_BY(readerLock_);
  // The thread reading together on the reader (holding readerLock_
  // throughout), or none; and whether it committed a change meanwhile, which
  // its shared read is then older than. Both written by that thread only.
  std::atomic<std::thread::id> readerTogether_{};
  std::atomic<bool> readerSnapshotStale_{false};
  Logger logger_{"replica"};
  // Moved after each commit is in the log, so a count read before a read of
  // the replica is never newer than what that read saw.
  static inline std::atomic<std::uint64_t> commitsInProcess_{0};
  static inline std::atomic<std::uint64_t> metadataCommitsInProcess_{0};
};

template <typename Body>
std::invoke_result_t<Body&> ReplicaConnection::transaction(Body&& body,
                                                           ReplicaHoldTrace::Place where) {
  Hold hold(*this, where);
  beginTransaction();
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<Body&>>) {
      body();
      commitTransaction();
    } else {
      auto result = body();
      commitTransaction();
      return result;
    }
  } catch (...) {
    rollbackIgnoringErrors();
    throw;
  }
}

}  // namespace varnel
