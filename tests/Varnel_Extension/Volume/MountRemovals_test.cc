// Removals that wait to be sent while an earlier change of the same item is
// refused, through a real mount against the stand-in: a file moved into a
// folder the user then removes is never left in the removed folder, out of
// the mount's sight, and a file the user removed never comes back for an
// edit that its removal then throws away. Each step of an interleaving is
// gated on what the replica and the service hold, never on time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "Shared/Replica/ReplicaStore.h"
#include "tests/Shared/Replica/ReplicaStoreTestAccess.h"
#include "tests/Varnel_Extension/Volume/MountPushSupport.h"
#include "tests/Varnel_Extension/Volume/StandInDrive.h"
#include "tests/Varnel_Extension/Volume/StepWatchdog.h"

namespace varnel::volume_test {
namespace {

using B = ReplicaStore::Binding;

// What one step through the mount may take: none waits for the service.
constexpr std::chrono::seconds kRemovalStepBound{30};
constexpr const char* kChanged = R"({"error":{"message":"The remote item changed."}})";
// A due time no test outlives.
constexpr double kNever = 1e12;

class MountRemovals : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string output = drive.mount(mountPoint, status);
    ASSERT_EQ(status, 0) << output;
    const pid_t daemon = daemonServing(mountPoint);
    ASSERT_GT(daemon, 0);
    watch.emplace(mountPoint, daemon, kRemovalStepBound);
  }

  std::int64_t queryInt(const std::string& sql, const ReplicaStore::Bindings& bindings = {}) {
    ReplicaStore replica(drive.container / "replica.sqlite");
    return ReplicaStoreTestAccess(replica).queryInt(sql, bindings);
  }
  void execute(const std::string& sql, const ReplicaStore::Bindings& bindings = {}) {
    ReplicaStore replica(drive.container / "replica.sqlite");
    ReplicaStoreTestAccess(replica).execute(sql, bindings);
  }
  std::int64_t queued(const std::string& kind) {
    return queryInt("SELECT COUNT(*) FROM pending_operation WHERE kind = ?", {B::text(kind)});
  }
  // Keeps the queued operations of `kind` from being sent: until none is in
  // flight and none is due, whatever attempt was under way when asked.
  bool holdBack(const std::string& kind) {
    return waitFor([&] {
      execute(
          "UPDATE pending_operation SET next_attempt_at = ? WHERE kind = ? AND state = 'pending'",
          {B::real(kNever), B::text(kind)});
      return queryInt(
                 "SELECT COUNT(*) FROM pending_operation\n"
                 "WHERE kind = ? AND (state <> 'pending' OR next_attempt_at < ?)",
                 {B::text(kind), B::real(kNever)}) == 0;
    });
  }
  void release(const std::string& kind) {
    execute("UPDATE pending_operation SET next_attempt_at = 0 WHERE kind = ?", {B::text(kind)});
  }
  std::int64_t liveNodesUnderRemovedFolders() {
    return queryInt(
        "SELECT COUNT(*) FROM node child JOIN node parent ON parent.id = child.parent_id\n"
        "WHERE child.deleted = 0 AND parent.deleted = 1");
  }
  std::int64_t reconciled() {
    return queryInt("SELECT COUNT(*) FROM diagnostic WHERE message = 'Remote conflict reconciled'");
  }
  // Runs `body` through the mount within the watchdog's bound.
  void step(const std::string& what, const std::function<void()>& body) {
    ASSERT_TRUE(watch->run(what, body)) << what << " did not come back: " << watch->hung();
  }
  // A new file of `bytes`, synced and closed.
  void writeFile(const fs::path& path, const std::string& bytes) {
    step("a write of " + path.filename().string(), [&] {
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
      ASSERT_GE(fd, 0) << std::strerror(errno);
      EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
      EXPECT_EQ(::fsync(fd), 0);
      EXPECT_EQ(::close(fd), 0);
    });
  }
  std::string org() const { return "/api/organizations/" + drive.sample.organizationId; }

  service::DriveTree& tree() { return drive.service.model().driveTree(); }
  service::FaultSwitches& faults() { return drive.service.faults(); }

  StandInDrive drive;
  const fs::path mountPoint = drive.home.path() / "Studio";
  MountGuard guard{mountPoint.string()};
  int status = -1;
  // Made once the daemon serves, so a hung step kills that daemon only.
  std::optional<StepWatchdog> watch;
};

// The create of a new file is refused after the user moved the file into a
// folder: the refusal takes the file to the Drive's root under a new name,
// so the folder looks empty and the user removes it; the create then goes
// through, and the move queued behind it is sent before the removal.
TEST_F(MountRemovals, AFileMovedIntoAFolderThatLookedEmptyIsNeverHiddenByItsRemoval) {
  const fs::path folder = mountPoint / "Dest";
  step("mkdir", [&] { ASSERT_TRUE(fs::create_directory(folder)); });
  ASSERT_TRUE(waitFor([&] { return queryInt("SELECT COUNT(*) FROM pending_operation") == 0; }));

  // The create is claimed and fails as an outage, so the move queues behind it.
  faults().failNext(100000, 503, "{}", org() + "/storage/uploads");
  const std::string bytes(70'000, 'd');
  writeFile(mountPoint / "doc.bin", bytes);
  ASSERT_TRUE(waitFor([&] {
    return queryInt(
               "SELECT COUNT(*) FROM pending_operation WHERE kind = 'createFile' AND "
               "was_claimed = 1") == 1;
  }));
  step("move", [&] { fs::rename(mountPoint / "doc.bin", folder / "doc.bin"); });
  ASSERT_EQ(queued("move"), 1);

  // The next attempt of the create is refused as a conflict.
  ASSERT_TRUE(holdBack("createFile"));
  faults().reset();
  faults().failNext(1, 409, kChanged, org() + "/storage/uploads");
  release("createFile");
  ASSERT_TRUE(waitFor([&] {
    return queryInt(
               "SELECT COUNT(*) FROM diagnostic WHERE message = 'Remote conflict reconciled'") == 1;
  }));
  ASSERT_TRUE(holdBack("createFile"));
  bool empty = false;
  step("a look at the folder", [&] { empty = fs::is_empty(folder); });
  ASSERT_TRUE(empty) << "the refused create left the file where it was moved";

  // The folder goes; its removal waits until the create and the move went.
  faults().failNext(100000, 503, "{}", org() + "/storage/desktop/commands");
  step("rmdir", [&] { ASSERT_TRUE(fs::remove(folder)); });
  ASSERT_TRUE(holdBack("trash"));
  faults().reset();
  release("createFile");
  ASSERT_TRUE(waitFor([&] { return queued("createFile") == 0 && queued("move") == 0; }));
  release("trash");
  ASSERT_TRUE(waitFor([&] { return queryInt("SELECT COUNT(*) FROM pending_operation") == 0; }));

  // The file the user never removed is in the mount, as on the service.
  bool found = false;
  std::set<std::string> local;
  step("a walk through the mount", [&] {
    for (const auto& entry : fs::recursive_directory_iterator(mountPoint)) {
      local.insert(fs::relative(entry.path(), mountPoint).string());
      if (entry.is_regular_file() && contents(entry.path()) == bytes) found = true;
    }
  });
  EXPECT_TRUE(found) << "the file's bytes are nowhere in the mount: "
                     << nlohmann::json(local).dump();
  EXPECT_EQ(liveNodesUnderRemovedFolders(), 0);
  std::optional<StorageNode> file = serviceNode(tree(), drive.sample.driveId, {"doc.bin"});
  ASSERT_TRUE(file) << "the service holds the file outside the Drive's live folders";
  EXPECT_TRUE(local.contains("doc.bin"));
  EXPECT_FALSE(serviceNode(tree(), drive.sample.driveId, {"Dest"}));
  EXPECT_EQ(runCommand("fusermount3 -u '" + mountPoint.string() + "'", &status), "");
}

// A rename of a file is refused after the user removed the file: undoing the
// rename must not bring the file back, since its removal still goes to the
// service; an edit the user made of it there would go with it.
TEST_F(MountRemovals, AFileRemovedWhileItsRenameWaitsNeverComesBack) {
  const std::string bytes(40'000, 'g');
  writeFile(mountPoint / "gone.bin", bytes);
  ASSERT_TRUE(waitFor([&] { return queryInt("SELECT COUNT(*) FROM pending_operation") == 0; }));

  // Both changes wait behind outages; the rename is then refused.
  faults().failNext(100000, 503, "{}", org() + "/storage/desktop/commands");
  step("rename", [&] { fs::rename(mountPoint / "gone.bin", mountPoint / "renamed.bin"); });
  step("rm", [&] { ASSERT_TRUE(fs::remove(mountPoint / "renamed.bin")); });
  ASSERT_TRUE(holdBack("rename"));
  ASSERT_TRUE(holdBack("trash"));
  faults().reset();
  faults().failNext(1, 409, kChanged, org() + "/storage/desktop/commands");
  release("rename");
  ASSERT_TRUE(waitFor([&] { return reconciled() == 1; }));

  // The user sees what the queue will make of it, and an edit finds nothing.
  std::set<std::string> listed;
  bool opened = false;
  step("a look at the Drive", [&] {
    listed = names(mountPoint);
    const int fd = ::open((mountPoint / "gone.bin").c_str(), O_RDWR);
    if (fd >= 0) {
      opened = true;
      EXPECT_EQ(::pwrite(fd, "edited", 6, 0), 6);
      EXPECT_EQ(::fsync(fd), 0);
      ::close(fd);
    }
  });
  EXPECT_FALSE(listed.contains("gone.bin")) << "the removed file is back";
  EXPECT_FALSE(listed.contains("renamed.bin"));
  EXPECT_FALSE(opened) << "the removed file took an edit its removal throws away";

  release("trash");
  ASSERT_TRUE(waitFor([&] { return queryInt("SELECT COUNT(*) FROM pending_operation") == 0; }));
  EXPECT_FALSE(serviceNode(tree(), drive.sample.driveId, {"gone.bin"}));
  EXPECT_EQ(liveNodesUnderRemovedFolders(), 0);
  EXPECT_EQ(runCommand("fusermount3 -u '" + mountPoint.string() + "'", &status), "");
}

}  // namespace
}  // namespace varnel::volume_test
