// A folder create that the service carried out while its answer never
// reached the daemon: the change feed brings the service's folder before the
// create is answered. Through a real mount, the folder shows once whatever
// the user does to it meanwhile, and nothing the user did not remove is
// removed, here or on the service.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "Shared/Base/FileUtil.h"
#include "Shared/Base/JsonFields.h"
#include "Shared/Replica/ReplicaStore.h"
#include "tests/Shared/Replica/ReplicaStoreTestAccess.h"
#include "tests/Varnel_Extension/Volume/MountPushSupport.h"
#include "tests/Varnel_Extension/Volume/StandInDrive.h"

namespace varnel::volume_test::mount_unanswered_create_test {
namespace {

using std::chrono::seconds;

// The daemon gives up on a request that moves no byte for this long.
constexpr seconds kIdleTimeout{2};
// Past the idle timeout: the service answers after the daemon gave up.
constexpr seconds kStall{3};

// Every entry a listing of `folder` gives, duplicates kept, in order.
std::vector<std::string> listing(const fs::path& folder) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    found.push_back(entry.path().filename().string());
  }
  std::sort(found.begin(), found.end());
  return found;
}

class MountUnansweredCreate : public ::testing::Test {
 protected:
  void SetUp() override {
    Json info = Json::parse(contents(drive.info));
    info["TWTestRequestIdleTimeoutSeconds"] = std::to_string(kIdleTimeout.count());
    writeFileAtomically(drive.info, info.dump());
    int status = -1;
    const std::string output = drive.mount(mountPoint, status);
    ASSERT_EQ(status, 0) << output;
    for (const StorageNode& n : tree().nodes(driveId())) {
      if (n.deleted) deletedBefore.push_back(n.id);
    }
  }

  service::DriveTree& tree() { return drive.service.model().driveTree(); }
  service::DesktopCommands& commands() { return drive.service.model().commands(); }
  const std::string& driveId() const { return drive.sample.driveId; }
  std::string commandsRoute() const {
    return "/api/organizations/" + drive.sample.organizationId + "/storage/desktop/commands";
  }

  // Every command from now on is answered only after the daemon gave up on
  // it (the service still carries it out), until answer() is called.
  void stallCommands() { drive.service.faults().stallNext(1000, kStall, commandsRoute()); }
  void answer() { drive.service.faults().reset(); }

  // Whether the replica holds the service's node `id` live: the change feed
  // brought it.
  bool replicaHolds(const std::string& id) {
    ReplicaStore replica(drive.container / "replica.sqlite");
    return ReplicaStoreTestAccess(replica).queryInt(
               "SELECT COUNT(*) FROM node WHERE id = ? AND deleted = 0",
               {ReplicaBinding::text(id)}) == 1;
  }
  bool nothingQueued() {
    ReplicaStore replica(drive.container / "replica.sqlite");
    return ReplicaStoreTestAccess(replica).queryInt("SELECT COUNT(*) FROM pending_operation") == 0;
  }

  // Makes the folder `name` at the root; the service makes it and its answer
  // is held past the idle timeout, and every command after it stalls. Returns
  // the service's folder once the change feed has brought it.
  StorageNode makeFolderWhoseCreateIsUnanswered(const std::string& name) {
    const std::size_t appliedBefore = commands().applied().size();
    commands().holdAfterApply(1, kStall);
    EXPECT_TRUE(fs::create_directory(mountPoint / name));
    EXPECT_TRUE(waitFor([&] { return commands().applied().size() == appliedBefore + 1; }));
    stallCommands();
    std::optional<StorageNode> made;
    EXPECT_TRUE(waitFor([&] {
      made = serviceNode(tree(), driveId(), {name});
      return made && replicaHolds(made->id);
    })) << "the change feed never brought the service's folder";
    return made.value_or(StorageNode{});
  }

  // Nodes the service lost since the test began.
  std::vector<std::string> deletedSince() {
    std::vector<std::string> deleted;
    for (const StorageNode& n : tree().nodes(driveId())) {
      if (n.deleted &&
          std::find(deletedBefore.begin(), deletedBefore.end(), n.id) == deletedBefore.end()) {
        deleted.push_back(n.name);
      }
    }
    return deleted;
  }

  StandInDrive drive;
  const fs::path mountPoint = drive.home.path() / "Studio";
  MountGuard guard{mountPoint.string()};
  std::vector<std::string> deletedBefore;
};

TEST_F(MountUnansweredCreate, RenamedAndMovedItShowsOnceAndARemovalOfTheOldNameRemovesNothing) {
  const std::vector<std::string> rootBefore = listing(mountPoint);
  const StorageNode made = makeFolderWhoseCreateIsUnanswered("F");
  auto rootWith = [&](std::vector<std::string> added) {
    added.insert(added.end(), rootBefore.begin(), rootBefore.end());
    std::sort(added.begin(), added.end());
    return added;
  };
  EXPECT_EQ(listing(mountPoint), rootWith({"F"}));

  fs::rename(mountPoint / "F", mountPoint / "G");
  EXPECT_EQ(listing(mountPoint), rootWith({"G"}));
  EXPECT_FALSE(fs::exists(mountPoint / "F"));
  // What the user no longer sees is not there to remove.
  EXPECT_EQ(fs::remove_all(mountPoint / "F"), 0u);
  EXPECT_TRUE(fs::is_directory(mountPoint / "G"));

  // Moved into a new folder (whose create stalls too) and given a file.
  ASSERT_TRUE(fs::create_directory(mountPoint / "Box"));
  fs::rename(mountPoint / "G", mountPoint / "Box" / "G");
  {
    std::ofstream out(mountPoint / "Box" / "G" / "doc.txt", std::ios::binary);
    out << "kept";
    ASSERT_TRUE(out.good());
  }
  EXPECT_EQ(listing(mountPoint), rootWith({"Box"}));
  EXPECT_EQ(listing(mountPoint / "Box"), std::vector<std::string>{"G"});

  answer();
  ASSERT_TRUE(waitFor([&] { return nothingQueued(); }));
  // The service's folder is the user's, where the user left it, with its file.
  const std::optional<StorageNode> moved = serviceNode(tree(), driveId(), {"Box", "G"});
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->id, made.id);
  const std::optional<StorageNode> doc = serviceNode(tree(), driveId(), {"Box", "G", "doc.txt"});
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->sizeBytes, 4);
  EXPECT_EQ(contents(mountPoint / "Box" / "G" / "doc.txt"), "kept");
  EXPECT_FALSE(serviceNode(tree(), driveId(), {"F"}).has_value());
  EXPECT_FALSE(serviceNode(tree(), driveId(), {"G"}).has_value());
  EXPECT_EQ(deletedSince(), std::vector<std::string>{});
  EXPECT_EQ(listing(mountPoint), rootWith({"Box"}));
  EXPECT_EQ(listing(mountPoint / "Box" / "G"), std::vector<std::string>{"doc.txt"});
}

TEST_F(MountUnansweredCreate, RemovedItIsRemovedOnTheServiceAndNothingElse) {
  const std::vector<std::string> rootBefore = listing(mountPoint);
  const StorageNode made = makeFolderWhoseCreateIsUnanswered("Gone");
  ASSERT_TRUE(fs::is_directory(mountPoint / "Gone"));
  EXPECT_EQ(fs::remove_all(mountPoint / "Gone"), 1u);
  EXPECT_EQ(listing(mountPoint), rootBefore);

  answer();
  ASSERT_TRUE(waitFor([&] { return nothingQueued(); }));
  EXPECT_TRUE(tree().node(made.id)->deleted);
  EXPECT_EQ(deletedSince(), std::vector<std::string>{"Gone"});
  EXPECT_EQ(listing(mountPoint), rootBefore);
}

// The same for a new file, whose create is its upload: the service makes
// the file at the session's completion, whose answer is lost.
TEST_F(MountUnansweredCreate, AFileRenamedWhileItsUploadIsUnansweredShowsOnce) {
  const std::vector<std::string> rootBefore = listing(mountPoint);
  drive.service.faults().stallNextContaining(1000, kStall, "/complete");
  {
    std::ofstream out(mountPoint / "a.bin", std::ios::binary);
    out << "content";
    ASSERT_TRUE(out.good());
  }
  std::optional<StorageNode> made;
  ASSERT_TRUE(waitFor([&] {
    made = serviceNode(tree(), driveId(), {"a.bin"});
    return made && replicaHolds(made->id);
  }));
  fs::rename(mountPoint / "a.bin", mountPoint / "b.bin");
  std::vector<std::string> expected = rootBefore;
  expected.push_back("b.bin");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listing(mountPoint), expected);
  EXPECT_EQ(fs::remove_all(mountPoint / "a.bin"), 0u);

  answer();
  ASSERT_TRUE(waitFor([&] { return nothingQueued(); }));
  const std::optional<StorageNode> renamed = serviceNode(tree(), driveId(), {"b.bin"});
  ASSERT_TRUE(renamed.has_value());
  EXPECT_EQ(renamed->id, made->id);
  EXPECT_EQ(deletedSince(), std::vector<std::string>{});
  EXPECT_EQ(listing(mountPoint), expected);
  EXPECT_EQ(contents(mountPoint / "b.bin"), "content");
}

// The service refuses the create, another client having made a folder of the
// name before it arrived: that folder shows once the refusal is answered.
TEST_F(MountUnansweredCreate, AFolderAnotherClientMadeUnderTheNameAppearsOnceTheCreateIsAnswered) {
  const std::vector<std::string> rootBefore = listing(mountPoint);
  stallCommands();
  ASSERT_TRUE(fs::create_directory(mountPoint / "Shared"));
  const StorageNode theirs = tree().addFolder(driveId(), std::nullopt, "Shared");
  ASSERT_TRUE(waitFor([&] { return replicaHolds(theirs.id); }));
  std::vector<std::string> expected = rootBefore;
  expected.push_back("Shared");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listing(mountPoint), expected);

  answer();
  ASSERT_TRUE(waitFor([&] { return nothingQueued(); }));
  // Theirs under the name, ours beside it as a conflicted copy.
  std::vector<std::string> now = listing(mountPoint);
  ASSERT_EQ(now.size(), rootBefore.size() + 2) << Json(now).dump();
  EXPECT_EQ(std::count(now.begin(), now.end(), "Shared"), 1);
  ASSERT_TRUE(serviceNode(tree(), driveId(), {"Shared"}).has_value());
  EXPECT_EQ(serviceNode(tree(), driveId(), {"Shared"})->id, theirs.id);
  EXPECT_EQ(deletedSince(), std::vector<std::string>{});
}

}  // namespace
}  // namespace varnel::volume_test::mount_unanswered_create_test
