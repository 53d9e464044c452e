// Several connections on one file, as the two programs and several volumes
// open it, and a process that dies in the middle of a transaction.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>

#include "Shared/Base/Concat.h"
#include "Shared/Replica/ReplicaValues.h"
#include "Shared/Support/SyncPoint.h"
#include "tests/Shared/Replica/ReplicaStoreTestAccess.h"
#include "tests/Shared/Replica/ReplicaTestSupport.h"

namespace varnel {
namespace {

using testing_support::makeNode;
using testing_support::TempDir;

std::int64_t counter(ReplicaStore& store) {
  auto v = store.connection().metadataValue("counter");
  return v ? replica_values::parseInt64(*v).value_or(-1) : 0;
}

void increment(ReplicaStore& store) {
  store.connection().transaction(
      [&] { store.connection().setMetadataValue("counter", std::to_string(counter(store) + 1)); });
}

// The counts by which a reader knows the replica is as it left it: every
// commit of any connection of the process moves the first, a read or a change
// rolled back does not; the second moves only with a commit that wrote the
// metadata table, however the statement was written.
TEST(ReplicaConnections, TheProcessCountsTheCommitsOfEveryConnection) {
  TempDir dir;
  const auto path = dir.path() / "replica.sqlite";
  ReplicaStore first(path);
  ReplicaStore second(path);
  first.nodes().upsertNode(makeNode("nod_a", "a.txt"), ReplicaNamespace::NodeTable::node,
                           ReplicaNamespace::UpsertCondition::always);
  struct Case {
    const char* what;
    std::function<void()> step;
    bool counted;
    bool metadataCounted;
  };
  const Case cases[] = {
      {"a statement of the first", [&] { first.connection().setMetadataValue("a", "1"); }, true,
       true},
      {"a read", [&] { EXPECT_EQ(second.connection().metadataValue("a"), "1"); }, false, false},
      {"a transaction of the second", [&] { increment(second); }, true, true},
      {"a change rolled back",
       [&] {
         EXPECT_THROW(first.connection().transaction([&] {
           first.connection().setMetadataValue("a", "2");
           throw std::runtime_error("given up");
         }),
                      std::runtime_error);
       },
       false, false},
      {"a node's change, whose column is named metadata_version",
       [&] {
         second.connection().execute(
             "UPDATE node SET metadata_version = metadata_version + 1 WHERE id = 'nod_a'");
       },
       true, false},
      {"a plain statement on the table",
       [&] { second.connection().execute("DELETE FROM metadata WHERE key = 'counter'"); }, true,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::uint64_t before = ReplicaConnection::commitsInProcess();
    const std::uint64_t metadataBefore = ReplicaConnection::metadataCommitsInProcess();
    c.step();
    EXPECT_EQ(ReplicaConnection::commitsInProcess() > before, c.counted);
    EXPECT_EQ(ReplicaConnection::metadataCommitsInProcess() > metadataBefore, c.metadataCounted);
  }
  EXPECT_EQ(first.connection().metadataValue("a"), "1");
}

TEST(ReplicaConnections, AWriterWaitsForTheOthersImmediateTransaction) {
  TempDir dir;
  const auto path = dir.path() / "replica.sqlite";
  ReplicaStore first(path);
  ReplicaStore second(path);

  std::promise<void> firstHolds;
  std::promise<void> secondStarting;
  std::thread holder([&] {
    increment(first);  // a committed value the other connection must see
    first.connection().transaction([&] {
      const std::int64_t seen = counter(first);
      first.connection().setMetadataValue("counter", std::to_string(seen + 1));
      firstHolds.set_value();
      secondStarting.get_future().wait();
      // Give the other connection time to run into the lock; the outcome
      // checked below does not depend on how long this is.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    });
  });
  firstHolds.get_future().wait();

  // While the first connection holds its transaction a writer that does not
  // wait is refused, which shows the lock is really taken.
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(raw, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_BUSY);
    sqlite3_close(raw);
  }
  secondStarting.set_value();
  EXPECT_NO_THROW(increment(second));
  holder.join();
  EXPECT_EQ(counter(second), 3);
  EXPECT_EQ(counter(first), 3);
}

// A change returns only once a sync of the log covers it, but the sync runs
// with the store let go: others read and commit meanwhile, and the changes
// that commit during one sync share the next.
TEST(ReplicaConnections, ALogSyncHoldsNoOneBackAndTheChangesMadeMeanwhileShareTheNext) {
  TempDir dir;
  ReplicaStore store(dir.path() / "replica.sqlite");
  ReplicaStoreTestAccess access(store);
  std::promise<void> firstSyncRuns;
  std::promise<void> letFirstSyncEnd;
  std::shared_future<void> letEnd = letFirstSyncEnd.get_future().share();
  std::atomic<int> syncs{0};
  SyncPoint::instance().setCallback("ReplicaConnection::syncingLog", [&] {
    if (++syncs != 1) return;
    firstSyncRuns.set_value();
    letEnd.wait();
  });
  struct Clear {
    ~Clear() { SyncPoint::instance().clearAll(); }
  } clear;
  const std::uint64_t before = access.logSyncs();

  std::atomic<bool> firstReturned{false};
  std::thread first([&] {
    store.connection().setMetadataValue("first", "1");
    firstReturned = true;
  });
  firstSyncRuns.get_future().wait();
  EXPECT_FALSE(firstReturned.load());
  // The store is free while the log syncs.
  EXPECT_EQ(store.connection().metadataValue("first"), "1");

  constexpr int kLate = 6;
  std::atomic<int> lateReturned{0};
  std::vector<std::thread> late;
  for (int i = 0; i < kLate; ++i) {
    late.emplace_back([&, i] {
      store.connection().setMetadataValue("late" + std::to_string(i), "1");
      ++lateReturned;
    });
  }
  // Each late change commits while the first sync still runs.
  for (int i = 0; i < kLate; ++i) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!store.connection().metadataValue("late" + std::to_string(i)) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(store.connection().metadataValue("late" + std::to_string(i)), "1");
  }
  EXPECT_EQ(lateReturned.load(), 0);
  letFirstSyncEnd.set_value();
  first.join();
  for (std::thread& t : late) t.join();
  EXPECT_EQ(lateReturned.load(), kLate);
  EXPECT_EQ(access.logSyncs(), before + 2);
}

TEST(ReplicaConnections, ConcurrentWritersOnTwoConnectionsLoseNothing) {
  TempDir dir;
  const auto path = dir.path() / "replica.sqlite";
  ReplicaStore a(path);
  ReplicaStore b(path);
  constexpr int kEach = 150;
  auto work = [](ReplicaStore& store, std::string prefix) {
    for (int i = 0; i < kEach; ++i) {
      increment(store);
      store.connection().transaction([&] {
        store.nodes().upsertNode(makeNode(prefix + std::to_string(i), "n"),
                                 ReplicaNamespace::NodeTable::node,
                                 ReplicaNamespace::UpsertCondition::always);
      });
    }
  };
  std::thread ta(work, std::ref(a), "a");
  std::thread tb(work, std::ref(b), "b");
  // A third thread shares the first connection: the store's lock serializes
  // it with that connection's own transactions.
  std::thread tc(work, std::ref(a), "c");
  ta.join();
  tb.join();
  tc.join();
  EXPECT_EQ(counter(a), 3 * kEach);
  EXPECT_EQ(ReplicaStoreTestAccess(b).queryInt("SELECT COUNT(*) FROM node"), 3 * kEach);
}

// The child process commits, then dies inside an open transaction.
[[noreturn]] void childWritesThenHangs(const std::filesystem::path& path, int out) {
  try {
    ReplicaStore store(path);
    for (int i = 0; i < 20; ++i) {
      store.connection().transaction([&] {
        store.connection().setMetadataValue(concat("committed:", std::to_string(i)), "1");
        store.nodes().upsertNode(makeNode(concat("c", std::to_string(i)), "n"),
                                 ReplicaNamespace::NodeTable::node,
                                 ReplicaNamespace::UpsertCondition::always);
      });
    }
    ReplicaStoreTestAccess(store).execute("BEGIN IMMEDIATE");
    store.connection().setMetadataValue("uncommitted", "1");
    // Enough rows that pages spill into the log before the commit.
    for (int i = 0; i < 5000; ++i) {
      store.nodes().upsertNode(makeNode(concat("u", std::to_string(i)), std::string(200, 'x')),
                               ReplicaNamespace::NodeTable::node,
                               ReplicaNamespace::UpsertCondition::always);
    }
    if (write(out, "U", 1) != 1) _exit(2);
    for (;;) pause();
  } catch (...) {
    _exit(1);
  }
}

TEST(ReplicaConnections, AKilledWriterLosesNothingCommitted) {
  TempDir dir;
  const auto path = dir.path() / "replica.sqlite";
  { ReplicaStore created(path); }  // the schema exists before the child starts

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(fds[0]);
    childWritesThenHangs(path, fds[1]);
  }
  close(fds[1]);
  pollfd p{fds[0], POLLIN, 0};
  const int ready = poll(&p, 1, 60'000);  // watchdog: a stuck child fails this test only
  char mark = 0;
  const bool reported = ready == 1 && read(fds[0], &mark, 1) == 1 && mark == 'U';
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  close(fds[0]);
  ASSERT_TRUE(reported) << "the child did not reach its open transaction";

  ReplicaStore store(path);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(store.connection().metadataValue(concat("committed:", std::to_string(i))), "1") << i;
  }
  EXPECT_EQ(ReplicaStoreTestAccess(store).queryInt("SELECT COUNT(*) FROM node WHERE id LIKE 'c%'"),
            20);
  EXPECT_EQ(store.connection().metadataValue("uncommitted"), std::nullopt);
  EXPECT_EQ(ReplicaStoreTestAccess(store).queryInt("SELECT COUNT(*) FROM node WHERE id LIKE 'u%'"),
            0);
  // The dead writer's lock is gone: a new transaction goes through.
  EXPECT_NO_THROW(increment(store));
  std::string integrity;
  ReplicaStoreTestAccess(store).forEachRow(
      "PRAGMA integrity_check", {}, [&](const SQLiteStatement& s) { integrity = s.text(0); });
  EXPECT_EQ(integrity, "ok");
}

}  // namespace
}  // namespace varnel
