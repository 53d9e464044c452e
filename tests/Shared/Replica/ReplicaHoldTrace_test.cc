// The diagnostic of where the replica's lock is held long: off unless the
// environment asks for it, and then naming the place that took the hold.
#include "Shared/Replica/ReplicaHoldTrace.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <mutex>
#include <string>
#include <vector>

#include "tests/Shared/Replica/ReplicaStoreTestAccess.h"
#include "tests/Shared/Replica/ReplicaTestSupport.h"

namespace varnel {
namespace {

struct CapturedLog {
  CapturedLog() {
    Logger::setSinkForTesting([this](LogLevel, const std::string& line) {
      std::lock_guard<std::mutex> lock(mu);
      lines.push_back(line);
    });
  }
  ~CapturedLog() { Logger::setSinkForTesting(nullptr); }
  std::vector<std::string> matching(const std::string& text) {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<std::string> found;
    for (const std::string& line : lines) {
      if (line.find(text) != std::string::npos) found.push_back(line);
    }
    return found;
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

TEST(ReplicaHoldTrace, TheEnvironmentTurnsItOnWithAThresholdInMilliseconds) {
  struct Case {
    const char* value;  // nullptr: unset
    bool on;
  };
  for (const Case& c :
       {Case{nullptr, false}, Case{"", false}, Case{"fast", false}, Case{"-1", false},
        Case{"2x", false}, Case{"0", true}, Case{"0.5", true}, Case{"20", true}}) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value) {
      ::setenv("VARNEL_REPLICA_HOLD_TRACE_MS", c.value, 1);
    } else {
      ::unsetenv("VARNEL_REPLICA_HOLD_TRACE_MS");
    }
    EXPECT_EQ(ReplicaHoldTrace::fromEnvironment() != nullptr, c.on);
  }
  ::unsetenv("VARNEL_REPLICA_HOLD_TRACE_MS");
}

// With a threshold of 0 every outermost hold is logged, named by the line
// that took it (a transaction by the line that began it), and every
// statement too; nested holds are not logged on their own.
TEST(ReplicaHoldTrace, AHoldIsLoggedWithThePlaceThatTookIt) {
  testing_support::TempDir dir;
  ::setenv("VARNEL_REPLICA_HOLD_TRACE_MS", "0", 1);
  ReplicaStore store(dir.path() / "replica.sqlite");
  ::unsetenv("VARNEL_REPLICA_HOLD_TRACE_MS");
  CapturedLog log;
  ReplicaConnection& connection = store.connection();
  int holdLine = 0;
  int transactionLine = 0;
  {
    holdLine = __LINE__ + 1;
    ReplicaConnection::Hold hold(connection);
    connection.setMetadataValue("inside", "1");  // a hold nested in this one
  }
  transactionLine = __LINE__ + 1;
  connection.transaction([&] { connection.setMetadataValue("traced", "1"); });

  for (int line : {holdLine, transactionLine}) {
    SCOPED_TRACE(line);
    std::vector<std::string> found =
        log.matching("replica_hold_long at=" + std::string(__FILE__) + ":" + std::to_string(line));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_NE(found[0].find("held_us="), std::string::npos) << found[0];
    EXPECT_NE(found[0].find("waited_us="), std::string::npos) << found[0];
  }
  // Only the two outermost holds: none of those nested in them.
  EXPECT_EQ(log.matching("replica_hold_long").size(), 2u);
  EXPECT_FALSE(log.matching("replica_statement_slow sql=\"INSERT INTO metadata").empty());
}

TEST(ReplicaHoldTrace, OffByDefaultItLogsNothing) {
  testing_support::TempDir dir;
  ::unsetenv("VARNEL_REPLICA_HOLD_TRACE_MS");
  ReplicaStore store(dir.path() / "replica.sqlite");
  CapturedLog log;
  store.connection().transaction([&] { store.connection().setMetadataValue("quiet", "1"); });
  EXPECT_TRUE(log.matching("replica_hold_long").empty());
  EXPECT_TRUE(log.matching("replica_statement_slow").empty());
}

}  // namespace
}  // namespace varnel
