// A process killed at the worst moments of a staged write or a commit: at
// the next mount-time cleanup nothing acknowledged is lost and no staging
// file is left that nothing refers to.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Shared/Support/SyncPoint.h"
#include "tests/Shared/Replica/StagingTestSupport.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;
using testing_support::makeNode;
using testing_support::readFile;
using testing_support::writeAt;

class ReplicaCrash : public testing_support::StagingFixture {
 protected:
  // Runs `body` in a child process on its own connection and kills the
  // child with SIGKILL when it reaches `point`.
  void killedAt(const char* point, const std::function<void(ReplicaStore&)>& body) {
    store_.reset();
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::alarm(60);  // a child that never reaches the point must not hang the test
      SyncPoint::instance().setCallback(point, [] { ::raise(SIGKILL); });
      try {
        ReplicaStore child(dbPath());
        body(child);
      } catch (...) {
      }
      ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the child did not stop at " << point << " (status " << status << ")";
    store_ = std::make_unique<ReplicaStore>(dbPath());
  }

  void mount() {
    store().staging().prepareForMount("drv_a");
    store().queue().requeueInFlightOperations("drv_a");
  }

  std::vector<std::string> stagingFiles() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(stagingFolder())) {
      names.push_back(e.path().filename().string());
    }
    return names;
  }
};

TEST_F(ReplicaCrash, KilledAfterTheForkCloneBeforeItsCommit) {
  StorageNode n = makeNode("fil_a", "a.txt");
  const std::string path = stagedEdit(n);
  writeAt(path, 0, "0123456789");
  store().staging().markDirty(n.id, {0, 10});
  store().staging().markUploadReady(n.id);
  const std::string op = ops(n.id)[0].id;
  setOperationState(op, "in_flight");

  killedAt("ReplicaStore::forkCloned", [&](ReplicaStore& s) { s.staging().prepareWrite(n.id); });
  EXPECT_EQ(stagingFiles().size(), 2u);  // the clone exists, its rows do not

  mount();
  EXPECT_EQ(stagingFiles(), std::vector<std::string>{fs::path(path).filename().string()});
  EXPECT_EQ(readFile(path), "0123456789");
  auto rows = ops(n.id);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].state, "pending");
  EXPECT_EQ(uploadState(op), "staged");
  EXPECT_EQ(store().staging().latestStagedUpload(n.id)->overlay->dirtyRanges,
            (std::vector<ByteRange>{{0, 10}}));
}

TEST_F(ReplicaCrash, KilledAfterACommitBeforeItsStagingFileIsRemoved) {
  StorageNode file = store().nodes().createItem(
      "drv_a", std::nullopt, "a.txt", StorageNodeKind::file, newWholeFile("abc").string());
  store().staging().markUploadReady(file.id);
  const std::string staging = *store().staging().latestUploadPath(file.id);
  PendingOperation create = store().queue().dueOperations("drv_a", Date::now().adding(10)).at(0);
  StorageNode returned = file;
  returned.id = "fil_service";
  returned.metadataVersion = 1;
  returned.sizeBytes = 3;

  killedAt("ReplicaStore::operationCommitted",
           [&](ReplicaStore& s) { s.queue().commitOperation(create, returned); });
  EXPECT_EQ(count("SELECT COUNT(*) FROM pending_operation"), 0);
  EXPECT_TRUE(store().nodes().node("fil_service"));
  EXPECT_TRUE(fs::exists(staging));
  EXPECT_EQ(count("SELECT COUNT(*) FROM staging_cleanup"), 1);

  mount();
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_EQ(count("SELECT COUNT(*) FROM staging_cleanup"), 0);
  EXPECT_TRUE(stagingFiles().empty());
  EXPECT_EQ(store().nodes().node("fil_service")->name, "a.txt");
}

TEST_F(ReplicaCrash, KilledBetweenWritingBytesAndRecordingTheirRange) {
  StorageNode n = makeNode("fil_a", "a.txt");
  const std::string path = stagedEdit(n);
  writeAt(path, 0, "AB");
  store().staging().markDirty(n.id, {0, 2});  // acknowledged

  killedAt("ReplicaStore::markDirty", [&](ReplicaStore& s) {
    writeAt(path, 5, "CD");
    s.staging().markDirty(n.id, {5, 7});
  });

  mount();
  // The file stays referenced and sendable with every acknowledged range;
  // the unacknowledged write is not claimed as written.
  EXPECT_EQ(stagingFiles(), std::vector<std::string>{fs::path(path).filename().string()});
  EXPECT_EQ(readFile(path).substr(0, 2), "AB");
  EXPECT_EQ(uploadState(ops(n.id)[0].id), "staged");
  EXPECT_EQ(store().staging().latestStagedUpload(n.id)->overlay->dirtyRanges,
            (std::vector<ByteRange>{{0, 2}}));
  EXPECT_EQ(store().queue().dueOperations("drv_a", Date::now()).size(), 1u);
}

}  // namespace
}  // namespace varnel
