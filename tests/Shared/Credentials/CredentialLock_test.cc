#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "Shared/Credentials/CredentialFileError.h"
#include "Shared/Credentials/TarnWorksCredentialFile.h"
#include "Shared/Support/SyncPoint.h"
#include "tests/Shared/Credentials/CredentialTestSupport.h"

namespace varnel {
namespace {

using testing::credentials;
using testing::entries;
using testing::present;
using Clock = std::chrono::steady_clock;

class CredentialLock : public testing::CredentialFolderTest {
 protected:
  void TearDown() override {
    SyncPoint::instance().clearAll();
    testing::CredentialFolderTest::TearDown();
  }

  static TarnWorksCredentialFile::Options quick() {
    TarnWorksCredentialFile::Options options;
    options.lockTimeout = std::chrono::milliseconds(200);
    return options;
  }

  template <typename Op>
  static bool timesOut(Op&& op) {
    try {
      op();
    } catch (const CredentialFileError& e) {
      return e.kind() == CredentialFileError::Kind::lockTimedOut;
    }
    return false;
  }

  // The body of a lock holder: proves that no one else holds the lock at the
  // same time by owning an exclusive marker file while it runs.
  std::optional<OAuthCredentials> exclusiveSection(std::atomic<int>* overlaps) {
    std::filesystem::path marker = container_ / "holder";
    int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) {
      if (overlaps) ++*overlaps;
      return std::nullopt;
    }
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ::unlink(marker.c_str());
    return std::nullopt;
  }
};

// Runs `body(i)` in `count` forked children, each exiting with its result.
template <typename Body>
std::vector<pid_t> forkChildren(int count, Body body) {
  std::vector<pid_t> children;
  for (int i = 0; i < count; ++i) {
    pid_t pid = ::fork();
    if (pid == 0) {
      int status = 3;
      try {
        status = body(i);
      } catch (...) {
        status = 2;
      }
      ::_exit(status);
    }
    EXPECT_GT(pid, 0);
    if (pid > 0) children.push_back(pid);
  }
  return children;
}

// How many children exited 0. Children not done in time are killed, so a hang
// fails the test instead of stalling it.
int waitForChildren(const std::vector<pid_t>& children) {
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  int succeeded = 0;
  for (pid_t pid : children) {
    int status = 0;
    for (;;) {
      if (::waitpid(pid, &status, WNOHANG) == pid) break;
      if (Clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        ADD_FAILURE() << "child " << pid << " hung";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
      ++succeeded;
    } else {
      ADD_FAILURE() << "child " << pid << " status " << status;
    }
  }
  return succeeded;
}

TEST_F(CredentialLock, ALockHeldElsewhereTimesOutAndNothingChanges) {
  file().save(credentials("a", "r"));
  std::string before = rawFile();
  holdLock(60);  // within the stale age: a live holder

  TarnWorksCredentialFile store = file(quick());
  EXPECT_TRUE(timesOut([&] { store.load(); }));
  EXPECT_TRUE(timesOut([&] { store.save(credentials("b", "r2")); }));
  EXPECT_TRUE(timesOut([&] {
    store.update([](const auto&) -> std::optional<OAuthCredentials> {
      ADD_FAILURE() << "the transform ran without the lock";
      return std::nullopt;
    });
  }));
  EXPECT_TRUE(timesOut([&] { store.discard(credentials("a", "r")); }));
  EXPECT_TRUE(timesOut([&] { store.signOut(); }));

  EXPECT_EQ(rawFile(), before);
  EXPECT_FALSE(present(markerPath()));
  EXPECT_TRUE(present(lockPath())) << "another holder's lock is never removed";
}

TEST_F(CredentialLock, TheDefaultWaitIsFiveSeconds) {
  holdLock(0);
  TarnWorksCredentialFile store = file();
  const auto start = Clock::now();
  EXPECT_TRUE(timesOut([&] { store.load(); }));
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(4900));
}

TEST_F(CredentialLock, ALockReleasedMeanwhileIsTaken) {
  holdLock(0);
  TarnWorksCredentialFile::Options options;
  options.lockTimeout = std::chrono::seconds(30);
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::rmdir(lockPath().c_str());
  });
  EXPECT_EQ(file(options).load(), std::nullopt);
  releaser.join();
  EXPECT_FALSE(present(lockPath()));
}

TEST_F(CredentialLock, AStaleLockIsBrokenAtOnce) {
  file().save(credentials("a", "r"));
  struct Case {
    const char* name;
    bool withContent;
  };
  for (Case c : {Case{"empty", false}, Case{"with content left inside", true}}) {
    SCOPED_TRACE(c.name);
    holdLock(0);
    if (c.withContent) {
      writeFileAtomically(lockPath() / "junk", "x");
    }
    testing::CredentialFolderTest::setAge(lockPath(), 121);
    // No waiting at all: only breaking the stale lock lets this through.
    TarnWorksCredentialFile::Options options;
    options.lockTimeout = std::chrono::seconds(0);
    TarnWorksCredentialFile store = file(options);
    EXPECT_EQ(store.load(), credentials("a", "r"));
    EXPECT_EQ(entries(container_), std::vector<std::string>{"auth.json"})
        << "the stale lock is gone, nothing set aside remains";
  }
}

// A holder that overstays the stale age loses its lock; when it finally
// finishes, it must not remove the lock that someone else holds by then.
TEST_F(CredentialLock, AHolderWhoseLockWasBrokenLeavesTheNextHoldersLockAlone) {
  TarnWorksCredentialFile::Options noWait;
  noWait.lockTimeout = std::chrono::seconds(0);
  file().update([&](const auto&) {
    setAge(lockPath(), 500);
    EXPECT_EQ(file(noWait).load(), std::nullopt) << "the overstayed lock is broken";
    EXPECT_EQ(::mkdir(lockPath().c_str(), 0700), 0) << "the next holder";
    return std::optional<OAuthCredentials>();
  });
  EXPECT_TRUE(present(lockPath()));
}

// Every waiter that found the same stale lock is parked until all of them have
// seen it; then they all try to break it. Only one may end up holding a lock.
TEST_F(CredentialLock, WaitersRacingOnOneStaleLockHoldItOneAtATime) {
  constexpr int kWaiters = 8;
  holdLock(500);

  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  bool complete = true;
  SyncPoint::instance().setCallback("CredentialLockDirectory::FoundStale", [&] {
    std::unique_lock<std::mutex> lock(mu);
    if (arrived >= kWaiters) return;
    ++arrived;
    cv.notify_all();
    if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return arrived >= kWaiters; })) {
      complete = false;
    }
  });

  std::atomic<int> overlaps = 0;
  std::atomic<int> finished = 0;
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&] {
      TarnWorksCredentialFile::Options options;
      options.lockTimeout = std::chrono::seconds(30);
      TarnWorksCredentialFile store = file(options);
      try {
        store.update([&](const auto&) { return exclusiveSection(&overlaps); });
        ++finished;
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
      }
    });
  }
  for (std::thread& t : waiters) t.join();
  EXPECT_TRUE(complete) << "every waiter saw the stale lock";
  EXPECT_EQ(overlaps, 0);
  EXPECT_EQ(finished, kWaiters);
  EXPECT_TRUE(entries(container_).empty());
}

TEST_F(CredentialLock, ProcessesRacingOnOneStaleLockHoldItOneAtATime) {
  constexpr int kChildren = 6;
  holdLock(500);
  int start[2];
  ASSERT_EQ(::pipe(start), 0);
  std::vector<pid_t> children = forkChildren(kChildren, [&](int) {
    ::close(start[1]);
    char go;
    if (::read(start[0], &go, 1) != 1) return 4;
    TarnWorksCredentialFile::Options options;
    options.lockTimeout = std::chrono::seconds(30);
    TarnWorksCredentialFile store = file(options);
    std::atomic<int> overlaps = 0;
    store.update([&](const auto&) { return exclusiveSection(&overlaps); });
    return overlaps == 0 ? 0 : 1;
  });
  ::close(start[0]);
  // Everyone starts at once against the same stale lock.
  std::string go(kChildren, 'g');
  ASSERT_EQ(::write(start[1], go.data(), go.size()), static_cast<ssize_t>(go.size()));
  ::close(start[1]);
  EXPECT_EQ(waitForChildren(children), kChildren);
  EXPECT_TRUE(entries(container_).empty());
}

// Each child increments a counter kept in the access token, many times; a
// lost update would show as a short count.
TEST_F(CredentialLock, UpdatesAreSerializedAcrossProcesses) {
  constexpr int kChildren = 4;
  constexpr int kIncrements = 25;
  file().save(credentials("0", "r"));
  std::vector<pid_t> children = forkChildren(kChildren, [&](int) {
    TarnWorksCredentialFile::Options options;
    options.lockTimeout = std::chrono::seconds(30);
    TarnWorksCredentialFile store = file(options);
    for (int i = 0; i < kIncrements; ++i) {
      store.update([](const std::optional<OAuthCredentials>& current) {
        OAuthCredentials next = *current;
        next.accessToken = std::to_string(std::stoi(current->accessToken) + 1);
        return std::optional<OAuthCredentials>(next);
      });
    }
    return 0;
  });
  EXPECT_EQ(waitForChildren(children), kChildren);
  std::optional<OAuthCredentials> stored = file().load();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->accessToken, std::to_string(kChildren * kIncrements));
  EXPECT_EQ(entries(container_), std::vector<std::string>{"auth.json"});
}

}  // namespace
}  // namespace varnel
