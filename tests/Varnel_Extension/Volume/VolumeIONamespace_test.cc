// Creating, removing and renaming through the volume's operations, called
// directly: what reaches the replica, the staging folder and the item map.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "Shared/Support/SyncPoint.h"
#include "tests/Shared/Base/Eventually.h"
#include "tests/Varnel_Extension/Volume/VolumeIOFixture.h"

namespace varnel::volume_io_testing {
namespace {

using VolumeIONamespaceTest = VolumeIOTest;

// Commits a create as the sync engine does when the service answers with
// `serviceId`, leaving the volume's item un-re-keyed. A file's create must
// be closed (its upload ready) first.
void commitCreate(ReplicaStore& store, const std::string& localId, const std::string& serviceId) {
  std::optional<PendingOperation> create;
  for (const PendingOperation& op : store.queue().dueOperations(kDriveId, Date::now().adding(60))) {
    if (op.nodeId == localId && (op.kind == PendingOperationKind::createFolder ||
                                 op.kind == PendingOperationKind::createFile)) {
      create = op;
    }
  }
  ASSERT_TRUE(create);
  StorageNode committed = *store.nodes().node(localId);
  committed.id = serviceId;
  committed.metadataVersion = 1;
  if (committed.kind == StorageNodeKind::file) {
    const std::optional<StagedUpload> staged = store.staging().latestStagedUpload(localId);
    ASSERT_TRUE(staged);
    committed.contentVersionId = "ver_" + serviceId;
    committed.sizeBytes = static_cast<std::int64_t>(std::filesystem::file_size(staged->path));
  }
  ASSERT_TRUE(store.queue().commitOperation(*create, committed));
  ASSERT_FALSE(store.nodes().node(localId));
}

std::int64_t liveNodes(ReplicaStore& store) {
  return ReplicaStoreTestAccess(store).queryInt("SELECT COUNT(*) FROM node WHERE deleted = 0");
}

TEST_F(VolumeIONamespaceTest, RefusedNamesDependOnTheFolder) {
  auto folder = calls().create(calls().root(), "Sub", FSItemType::directory);
  ASSERT_EQ(folder.error, 0);
  struct Case {
    std::string name;
    bool inRoot;
    int error;
  };
  const Case cases[] = {
      {".DS_Store", true, EACCES},
      {".DS_Store", false, EACCES},
      {"._report.pdf", false, EACCES},
      {"._", true, EACCES},
      {".Trashes", true, EACCES},
      {".Trashes", false, 0},
      {".fseventsd", true, EACCES},
      {".Spotlight-V100", true, EACCES},
      {".TemporaryItems", true, EACCES},
      {".ds_store", true, 0},
      {"", true, EINVAL},
      {"a/b", true, EINVAL},
      {"..", false, EINVAL},
      {std::string(256, 'n'), true, ENAMETOOLONG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + (c.inRoot ? " in root" : " in sub"));
    auto created = calls().create(c.inRoot ? calls().root() : folder.value, c.name);
    EXPECT_EQ(created.error, c.error);
    EXPECT_EQ(created.value != nullptr, c.error == 0);
  }
  // Refused creates leave no staging file behind.
  EXPECT_EQ(stagingFiles().size(), 2u);
}

// Every attribute, the contents' generation included (it decides whether
// the kernel keeps cached pages).
void expectSameAttributes(const FSItemAttributes& a, const FSItemAttributes& b) {
  EXPECT_EQ(a.type, b.type);
  EXPECT_EQ(a.mode, b.mode);
  EXPECT_EQ(a.uid, b.uid);
  EXPECT_EQ(a.gid, b.gid);
  EXPECT_EQ(a.linkCount, b.linkCount);
  EXPECT_EQ(a.flags, b.flags);
  EXPECT_EQ(a.size, b.size);
  EXPECT_EQ(a.allocSize, b.allocSize);
  EXPECT_EQ(a.fileID, b.fileID);
  EXPECT_EQ(a.parentID, b.parentID);
  for (const auto& [x, y] : {std::pair{a.accessTime, b.accessTime},
                             {a.modifyTime, b.modifyTime},
                             {a.changeTime, b.changeTime},
                             {a.birthTime, b.birthTime}}) {
    EXPECT_EQ(x.tv_sec, y.tv_sec);
    EXPECT_EQ(x.tv_nsec, y.tv_nsec);
  }
  EXPECT_EQ(a.validMask, b.validMask);
  EXPECT_EQ(a.contentGeneration, b.contentGeneration);
}

// The kernel's create takes the new file's attributes from the create's
// reply instead of asking for them: they must be what asking gives, and a
// refused create must be refused as createItem refuses it.
TEST_F(VolumeIONamespaceTest, AFileCreateRepliesTheAttributesAskingForThemGives) {
  auto folder = calls().create(calls().root(), "Sub", FSItemType::directory);
  ASSERT_EQ(folder.error, 0);
  struct Case {
    const char* name;
    std::function<void()> before;
    bool inFolder;
    const char* file;
    int error;
  };
  const Case cases[] = {
      {"in the root", [] {}, false, "a.txt", 0},
      {"in a folder", [] {}, true, "b.txt", 0},
      {"a refresh marker", [] {}, false, ".tw-finder-refresh7", 0},
      {"a name taken", [] {}, false, "a.txt", EEXIST},
      {"a refused name", [] {}, true, ".DS_Store", EACCES},
      {"a view-only Drive",
       [&] { store().health().setPermission(kDriveId, DrivePermission::view); }, false, "c.txt",
       EROFS},
      {"a revoked Drive",
       [&] { store().connection().setMetadataValue(metadata_keys::revoked(kDriveId), "1"); }, false,
       "d.txt", EACCES},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    const auto parent = c.inFolder ? folder.value : calls().root();
    auto made = calls().createFile(parent, c.file);
    ASSERT_EQ(made.error, c.error);
    if (c.error != 0) {
      EXPECT_FALSE(made.value.first);
      EXPECT_EQ(calls().create(parent, c.file).error, c.error);
      continue;
    }
    ASSERT_TRUE(made.value.first);
    ASSERT_TRUE(made.value.second);
    auto asked = calls().attributes(made.value.first);
    ASSERT_EQ(asked.error, 0);
    ASSERT_TRUE(asked.value);
    expectSameAttributes(*made.value.second, *asked.value);
  }
}

// The open that follows a file's create reads nothing again while nothing
// committed since; whatever did commit in between, it decides as any open.
TEST_F(VolumeIONamespaceTest, TheOpenAfterAFileCreateSeesWhatCommittedBetween) {
  struct Case {
    const char* name;
    std::function<void(const std::shared_ptr<VolumeItem>&)> between;
    int error;
  };
  const Case cases[] = {
      {"nothing", [](const auto&) {}, 0},
      {"another item's create",
       [&](const auto&) {
         ASSERT_EQ(calls().create(calls().root(), "Other", FSItemType::directory).error, 0);
       },
       0},
      {"the file's removal", [&](const auto& item) { ASSERT_EQ(calls().remove(item), 0); }, ENOENT},
      {"the Drive made view-only", [&](const auto&) { setPermission("view"); }, EROFS},
      {"the Drive revoked", [&](const auto&) { setRevoked(); }, EACCES},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setPermission("edit");
    auto made = calls().createFile(calls().root(), "new-" + std::to_string(++n) + ".txt");
    ASSERT_EQ(made.error, 0);
    c.between(made.value.first);
    EXPECT_EQ(calls().open(made.value.first, kFSVolumeOpenModeWrite), c.error);
    if (c.error == 0) {
      ASSERT_EQ(calls().close(made.value.first), 0);
      // Once closed, the file's next open makes its upload open again.
      EXPECT_EQ(calls().open(made.value.first, kFSVolumeOpenModeWrite), 0);
      auto state = store().staging().latestUploadState(*made.value.first->storedNodeId());
      ASSERT_TRUE(state);
      EXPECT_EQ(state->uploadState, "open");
      ASSERT_EQ(calls().close(made.value.first), 0);
    }
  }
}

// Staging files are made ahead only for a Drive that takes new files.
TEST_F(VolumeIONamespaceTest, StagingFilesAreMadeAheadOnlyWhileTheDriveTakesNewFiles) {
  EXPECT_TRUE(access().mayStageAhead());
  const struct {
    const char* name;
    std::function<void()> set;
  } cases[] = {{"view only", [&] { setPermission("view"); }},
               {"known offline", [&] { setOffline(true); }},
               {"revoked", [&] { setRevoked(); }}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.set();
    EXPECT_FALSE(access().mayStageAhead());
    setPermission("edit");
    setOffline(false);
  }
}

TEST_F(VolumeIONamespaceTest, RefreshMarkerIsNeverRecorded) {
  volume_ = makeVolume(cache_, DrivePermission::view);
  calls_ = std::make_unique<VolumeCalls>(volume_);
  const std::int64_t operationsBefore = count("SELECT COUNT(*) FROM pending_operation");

  auto marker = calls().create(calls().root(), ".tw-finder-refresh12345");
  ASSERT_EQ(marker.error, 0);
  ASSERT_TRUE(marker.value);
  EXPECT_EQ(marker.value->storedNodeId(), std::string(kFinderRefreshMarkerNodeId));
  EXPECT_EQ(liveNodes(store()), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pending_operation"), operationsBefore);
  EXPECT_TRUE(stagingFiles().empty());
  EXPECT_EQ(access().registeredItem(std::string(kFinderRefreshMarkerNodeId)), nullptr);

  EXPECT_EQ(calls().open(marker.value, kFSVolumeOpenModeRead | kFSVolumeOpenModeWrite), 0);
  EXPECT_EQ(calls().read(marker.value, 0, 10).error, EINVAL);
  EXPECT_EQ(calls().close(marker.value), 0);
  EXPECT_EQ(calls().remove(marker.value), 0);
  // Ordinary operations on a read-only Drive are still refused.
  EXPECT_EQ(calls().create(calls().root(), "note.txt").error, EROFS);
  EXPECT_TRUE(stagingFiles().empty());
  // A permission the replica holds speaks over the one the Drive was
  // served with.
  setPermission("edit");
  EXPECT_EQ(calls().create(calls().root(), "note.txt").error, 0);
}

TEST_F(VolumeIONamespaceTest, RefreshMarkerRefusesChangesThatNeedANode) {
  auto marker = calls().create(calls().root(), ".tw-finder-refresh");
  ASSERT_EQ(marker.error, 0);
  EXPECT_EQ(calls().write(marker.value, 0, "x").error, ENOENT);
  EXPECT_EQ(calls().setSize(marker.value, 5).error, ENOENT);
  EXPECT_EQ(calls().rename(marker.value, ".tw-finder-refresh", calls().root(), "b").error, ENOENT);
  EXPECT_TRUE(stagingFiles().empty());

  // Only a file name is the marker: a folder of that name is a folder.
  auto folder = calls().create(calls().root(), ".tw-finder-refresh-dir", FSItemType::directory);
  ASSERT_EQ(folder.error, 0);
  EXPECT_NE(folder.value->storedNodeId(), std::string(kFinderRefreshMarkerNodeId));
  EXPECT_EQ(liveNodes(store()), 1);
}

TEST_F(VolumeIONamespaceTest, CreateRecordsAWholeStagingFileAndRegistersTheItem) {
  auto file = calls().create(calls().root(), "draft.txt");
  ASSERT_EQ(file.error, 0);
  const std::string id = *file.value->storedNodeId();
  EXPECT_EQ(access().registeredItem(id), file.value);
  const auto upload = store().staging().latestStagedUpload(id);
  ASSERT_TRUE(upload);
  EXPECT_FALSE(upload->overlay);
  EXPECT_EQ(std::filesystem::path(upload->path).parent_path(), access().stagingRoot());
  EXPECT_TRUE(upload->path.ends_with(".whole"));
  EXPECT_EQ(std::filesystem::file_size(upload->path), 0u);
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM pending_operation WHERE node_id = ? AND kind = 'createFile'",
            {ReplicaStore::Binding::text(id)}),
      1);

  EXPECT_EQ(calls().create(calls().root(), "link", FSItemType::symlink).error, ENOTSUP);
  EXPECT_EQ(calls().create(calls().root(), "draft.txt").error, EEXIST);
  EXPECT_EQ(stagingFiles().size(), 1u);
}

// The replica takes a folder's service identifier when its create commits;
// the volume re-keys the folder's item only afterwards. Whatever the kernel
// asks of the item in between (a create in the folder first checks the
// folder's attributes and looks the name up) must find the folder, or a
// user's create fails with ENOENT.
TEST_F(VolumeIONamespaceTest, AFolderItemServesItsNodeBetweenTheCommitAndTheRekey) {
  auto folder = calls().create(calls().root(), "Created", FSItemType::directory);
  ASSERT_EQ(folder.error, 0);
  const std::string localId = *folder.value->storedNodeId();
  auto before = calls().create(folder.value, "new-1.txt");
  ASSERT_EQ(before.error, 0);

  ASSERT_NO_FATAL_FAILURE(commitCreate(store(), localId, "fld_service"));
  ASSERT_EQ(folder.value->storedNodeId(), localId) << "the re-key must not have run yet";

  auto attributes = calls().attributes(folder.value);
  ASSERT_EQ(attributes.error, 0);
  EXPECT_EQ(attributes.value->type, FSItemType::directory);
  auto earlier = calls().lookup(folder.value, "new-1.txt");
  ASSERT_EQ(earlier.error, 0);
  EXPECT_EQ(earlier.value, before.value);
  EXPECT_EQ(calls().lookup(folder.value, "new-2.txt").error, ENOENT);
  auto created = calls().create(folder.value, "new-2.txt");
  ASSERT_EQ(created.error, 0);
  EXPECT_EQ(store().nodes().node(*created.value->storedNodeId())->parentId, "fld_service");
  EXPECT_EQ(calls().open(created.value, kFSVolumeOpenModeWrite), 0);
  EXPECT_EQ(calls().write(created.value, 0, "x").error, 0);
  EXPECT_EQ(calls().close(created.value), 0);
  // A lookup of the folder by its name in between keeps one item for it.
  auto again = calls().lookup(calls().root(), "Created");
  ASSERT_EQ(again.error, 0);
  EXPECT_EQ(again.value, folder.value);

  access().rekeyItem(localId, "fld_service");
  EXPECT_EQ(folder.value->storedNodeId(), "fld_service");
  EXPECT_EQ(access().registeredItem("fld_service"), folder.value);
  EXPECT_EQ(calls().lookup(folder.value, "new-2.txt").value, created.value);
}

// Names and items of one listing page.
class CollectingPacker final : public FSDirectoryEntryPacker {
 public:
  bool packEntry(const FSFileName& name, FSItemType, FSItemIdentifier, FSDirectoryCookie,
                 const FSItemAttributes*, std::shared_ptr<FSItem> item) override {
    names.push_back(name.data());
    items.push_back(std::move(item));
    return true;
  }
  std::vector<std::string> names;
  std::vector<std::shared_ptr<FSItem>> items;
};

// A read of a new folder whose snapshot is taken just before its create
// commits and whose identifier is asked for just after (the folder is
// named by the service's identifier the snapshot does not hold yet), and
// one that also meets the re-key (the snapshot names the folder by the
// identifier its item no longer has).
TEST_F(VolumeIONamespaceTest, ReadsOfAFolderWhoseCreateCommitsMeanwhileSeeItWhole) {
  enum class Read { lookupInside, list, listWithAttributes, lookupOfTheFolder };
  const struct {
    Read read;
    bool rekeyed;
  } cases[] = {{Read::lookupInside, false},
               {Read::list, false},
               {Read::listWithAttributes, false},
               {Read::listWithAttributes, true},
               {Read::lookupOfTheFolder, true}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    const std::string folderName = "Created-" + std::to_string(n);
    const std::string serviceId = "fld_service" + std::to_string(n++);
    auto folder = calls().create(calls().root(), folderName, FSItemType::directory);
    ASSERT_EQ(folder.error, 0);
    const std::string localId = *folder.value->storedNodeId();
    auto inside = calls().create(folder.value, "inside.txt");
    ASSERT_EQ(inside.error, 0);
    const std::optional<PendingOperation> create = queuedOperationOf(localId);
    ASSERT_TRUE(create);
    StorageNode committed = *store().nodes().node(localId);
    committed.id = serviceId;
    committed.metadataVersion = 1;

    // The commit runs beside the read, which goes on once the identifier
    // is recorded; the commit's own end may wait for the read's snapshot.
    std::thread commit;
    bool fired = false;
    SyncPoint::instance().setCallback("TarnWorksVolume::folderReadBegun", [&] {
      if (std::exchange(fired, true)) return;
      commit = std::thread([&] { store().queue().commitOperation(*create, committed); });
      ASSERT_TRUE(varnel::testing::eventually(
          [&] { return store().nodes().mappedNodeId(localId) == serviceId; }));
      if (c.rekeyed) access().rekeyItem(localId, serviceId);
    });
    int error = -1;
    std::vector<std::string> names;
    std::vector<std::shared_ptr<FSItem>> items;
    std::shared_ptr<FSItem> found;
    switch (c.read) {
      case Read::lookupInside: {
        auto looked = calls().lookup(folder.value, "inside.txt");
        error = looked.error;
        found = looked.value;
        break;
      }
      case Read::lookupOfTheFolder: {
        auto looked = calls().lookup(calls().root(), folderName);
        error = looked.error;
        found = looked.value;
        break;
      }
      case Read::list:
      case Read::listWithAttributes: {
        auto packer = std::make_shared<CollectingPacker>();
        std::optional<FSItemGetAttributesRequest> request;
        if (c.read == Read::listWithAttributes) request = FSItemGetAttributesRequest{};
        auto box = std::make_shared<ReplyBox<int>>();
        volume_->enumerateDirectory(
            folder.value, 0, kFSDirectoryVerifierInitial, request, packer,
            FSEnumerateReply([box](FSDirectoryVerifier, FSError e) { box->set(0, e.code()); },
                             [box](int code) { box->set(0, code); }));
        error = box->wait().error;
        names = packer->names;
        items = packer->items;
        break;
      }
    }
    if (commit.joinable()) commit.join();
    SyncPoint::instance().clearAll();
    ASSERT_TRUE(fired);
    ASSERT_FALSE(store().nodes().node(localId)) << "the create must have committed";

    EXPECT_EQ(error, 0) << std::strerror(error);
    switch (c.read) {
      case Read::lookupInside: EXPECT_EQ(found, inside.value); break;
      case Read::lookupOfTheFolder:
        EXPECT_EQ(found, folder.value);
        EXPECT_EQ(folder.value->storedNodeId(), serviceId);
        break;
      case Read::list: EXPECT_EQ(names, (std::vector<std::string>{".", "..", "inside.txt"})); break;
      case Read::listWithAttributes:
        EXPECT_EQ(names, std::vector<std::string>{"inside.txt"});
        ASSERT_EQ(items.size(), 1u);
        EXPECT_EQ(items[0], inside.value);
        break;
    }
  }
}

// While another thread holds the replica's writer (a create committing, a
// close marking its upload), reads in a folder go on beside it: a lookup
// that waited would keep every read queued behind it waiting too.
TEST_F(VolumeIONamespaceTest, ReadsInAFolderDoNotWaitForTheWriter) {
  auto folder = calls().create(calls().root(), "Folder", FSItemType::directory);
  ASSERT_EQ(folder.error, 0);
  auto inside = calls().create(folder.value, "inside.txt");
  ASSERT_EQ(inside.error, 0);

  std::promise<void> held;
  std::promise<void> letGo;
  std::shared_future<void> letGoSignal = letGo.get_future().share();
  std::thread writer([&] {
    ReplicaConnection::Hold hold(store().connection());
    held.set_value();
    letGoSignal.wait();
  });
  held.get_future().wait();
  auto reads = std::async(std::launch::async, [&] {
    return std::make_tuple(calls().lookup(folder.value, "inside.txt"),
                           calls().lookup(folder.value, "absent.txt"),
                           calls().attributes(folder.value));
  });
  // A watchdog, not a timing: reads that wait for the writer never end
  // while it is held, so it is let go and the test fails.
  const bool answeredWhileHeld =
      reads.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  letGo.set_value();
  writer.join();
  ASSERT_TRUE(answeredWhileHeld) << "the reads waited for the writer";
  const auto [found, absent, attributes] = reads.get();
  EXPECT_EQ(found.error, 0);
  EXPECT_EQ(found.value, inside.value);
  EXPECT_EQ(absent.error, ENOENT);
  EXPECT_EQ(attributes.error, 0);
}

// The same window through a real mount, as a loop of creates in a new
// folder meets it: the folder is held open, so the kernel keeps asking its
// item (attributes are never cached here).
TEST_F(VolumeIONamespaceTest, CreatesThroughTheMountGoOnAcrossTheFolderCommit) {
  MountedVolume mount(volume_, home_.path() / "mnt");
  const std::filesystem::path folder = mount.path() / "Created";
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0) << std::strerror(errno);
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir, 0) << std::strerror(errno);
  const auto createIn = [dir](const std::string& name) {
    const int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT, 0644);
    if (fd < 0) return errno;
    const bool written = ::write(fd, name.data(), name.size()) == static_cast<ssize_t>(name.size());
    return ::close(fd) == 0 && written ? 0 : EIO;
  };
  EXPECT_EQ(createIn("new-1.txt"), 0);
  const std::vector<StorageNode> made =
      store().nodes().liveNodesNamed(kDriveId, std::nullopt, "Created");
  ASSERT_EQ(made.size(), 1u);
  ASSERT_NO_FATAL_FAILURE(commitCreate(store(), made[0].id, "fld_service"));

  struct stat status {};
  EXPECT_EQ(::fstat(dir, &status), 0) << std::strerror(errno);
  EXPECT_TRUE(S_ISDIR(status.st_mode));
  for (int i = 2; i <= 6; ++i) {
    const std::string name = "new-" + std::to_string(i) + ".txt";
    const int error = createIn(name);
    EXPECT_EQ(error, 0) << name << ": " << std::strerror(error);
  }
  EXPECT_EQ(store().nodes().children(kDriveId, std::string("fld_service")).size(), 6u);
  std::size_t listed = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++listed;
  EXPECT_EQ(listed, 6u);
  ::close(dir);
}

TEST_F(VolumeIONamespaceTest, FailedCreatesLeaveNoStagingFile) {
  setOffline(true);
  EXPECT_EQ(calls().create(calls().root(), "offline.txt").error, ENETDOWN);
  EXPECT_EQ(calls().create(calls().root(), "Folder", FSItemType::directory).error, ENETDOWN);
  setOffline(false);
  setPermission("view");
  EXPECT_EQ(calls().create(calls().root(), "viewer.txt").error, EROFS);
  setPermission("edit");
  setRevoked();
  EXPECT_EQ(calls().create(calls().root(), "revoked.txt").error, EACCES);
  EXPECT_TRUE(stagingFiles().empty());
  EXPECT_EQ(liveNodes(store()), 0);
}

TEST_F(VolumeIONamespaceTest, RemoveChecksTheItemAndItsChildren) {
  seedNode("nod_folder", "Folder", std::nullopt, std::nullopt, StorageNodeKind::folder);
  seedNode("nod_child", "child.txt", "nod_folder");
  EXPECT_EQ(calls().remove(itemOf("nod_folder")), ENOTEMPTY);
  EXPECT_EQ(calls().remove(calls().root()), EINVAL);
  EXPECT_EQ(calls().remove(itemOf("nod_missing")), ENOENT);

  EXPECT_EQ(calls().remove(itemOf("nod_child")), 0);
  EXPECT_EQ(calls().remove(itemOf("nod_folder")), 0);
  EXPECT_EQ(liveNodes(store()), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pending_operation WHERE kind = 'trash'"), 2);

  // A created file that was never sent goes with its staging file.
  auto file = calls().create(calls().root(), "scratch.txt");
  ASSERT_EQ(file.error, 0);
  ASSERT_EQ(stagingFiles().size(), 1u);
  EXPECT_EQ(calls().remove(file.value), 0);
  EXPECT_TRUE(stagingFiles().empty());
}

TEST_F(VolumeIONamespaceTest, RenameOverAnotherItem) {
  seedNode("nod_a", "a.txt");
  seedNode("nod_b", "b.txt");
  seedNode("nod_dir", "Dir", std::nullopt, std::nullopt, StorageNodeKind::folder);
  auto a = itemOf("nod_a");
  auto b = itemOf("nod_b");
  auto dir = itemOf("nod_dir");

  EXPECT_EQ(calls().rename(dir, "Dir", calls().root(), "a.txt", a).error, ENOTDIR);
  EXPECT_EQ(calls().rename(a, "a.txt", calls().root(), "Dir", dir).error, EISDIR);
  EXPECT_EQ(calls().rename(a, "a.txt", calls().root(), "b.txt", calls().root()).error, EEXIST);
  EXPECT_EQ(calls().rename(a, "a.txt", calls().root(), "b.txt", itemOf("nod_gone")).error, ENOENT);
  // Over itself: nothing changes.
  EXPECT_EQ(calls().rename(a, "a.txt", calls().root(), "a.txt", a).error, 0);
  ASSERT_TRUE(store().nodes().node("nod_a"));

  // Only a file created here and not yet sent can take another's place.
  EXPECT_EQ(calls().rename(a, "a.txt", calls().root(), "b.txt", b).error, EBUSY);

  auto fresh = calls().create(calls().root(), "b.txt.tmp");
  ASSERT_EQ(fresh.error, 0);
  ASSERT_EQ(calls().write(fresh.value, 0, "replacement").error, 0);
  const std::string freshId = *fresh.value->storedNodeId();
  auto renamed = calls().rename(fresh.value, "b.txt.tmp", calls().root(), "b.txt", b);
  ASSERT_EQ(renamed.error, 0);
  EXPECT_EQ(renamed.value, "b.txt");
  // The target's identifier survives and the moved item now stands for it.
  const auto survivor = store().nodes().node("nod_b");
  ASSERT_TRUE(survivor);
  EXPECT_EQ(survivor->name, "b.txt");
  EXPECT_FALSE(store().nodes().node(freshId));
  EXPECT_EQ(fresh.value->storedNodeId(), std::string("nod_b"));
  EXPECT_EQ(access().registeredItem("nod_b"), fresh.value);
  EXPECT_EQ(access().registeredItem(freshId), nullptr);
  EXPECT_EQ(calls().read(fresh.value, 0, 100).value, "replacement");
  // Whoever still holds the replaced file cannot write into its successor.
  EXPECT_EQ(calls().write(b, 0, "stale").error, ENOENT);
  EXPECT_EQ(calls().read(fresh.value, 0, 100).value, "replacement");
}

TEST_F(VolumeIONamespaceTest, RenameAndMoveRecordOperations) {
  seedNode("nod_dir", "Dir", std::nullopt, std::nullopt, StorageNodeKind::folder);
  seedNode("nod_f", "f.txt");
  auto renamed = calls().rename(itemOf("nod_f"), "f.txt", itemOf("nod_dir"), "g.txt");
  ASSERT_EQ(renamed.error, 0);
  const auto moved = store().nodes().node("nod_f");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->name, "g.txt");
  EXPECT_EQ(moved->parentId, std::string("nod_dir"));
  EXPECT_GE(count("SELECT COUNT(*) FROM pending_operation WHERE node_id = 'nod_f'"), 1);

  EXPECT_EQ(calls().rename(calls().root(), "x", itemOf("nod_dir"), "y").error, EINVAL);
  EXPECT_EQ(calls().rename(itemOf("nod_f"), "g.txt", itemOf("nod_dir"), "bad/name").error, EINVAL);
  setOffline(true);
  EXPECT_EQ(calls().rename(itemOf("nod_f"), "g.txt", calls().root(), "h.txt").error, ENETDOWN);
}

TEST_F(VolumeIONamespaceTest, SafeSaveEndsWithTheCommittedNode) {
  seedNode("nod_doc", "Report.pages");
  auto original = itemOf("nod_doc");
  ASSERT_EQ(
      calls().rename(original, "Report.pages", calls().root(), "Report.pages.sb-1a2b3c").error, 0);
  auto fresh = calls().create(calls().root(), "Report.pages");
  ASSERT_EQ(fresh.error, 0);
  ASSERT_EQ(calls().write(fresh.value, 0, "new content").error, 0);
  ASSERT_EQ(calls().close(fresh.value), 0);
  ASSERT_EQ(calls().remove(original), 0);

  EXPECT_EQ(liveNodes(store()), 1);
  const auto survivor = store().nodes().node("nod_doc");
  ASSERT_TRUE(survivor);
  EXPECT_EQ(survivor->name, "Report.pages");
  EXPECT_EQ(fresh.value->storedNodeId(), std::string("nod_doc"));
  EXPECT_EQ(access().registeredItem("nod_doc"), fresh.value);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pending_operation WHERE node_id = 'nod_doc' AND kind = "
                  "'replaceContent'"),
            1);
  EXPECT_EQ(calls().read(fresh.value, 0, 100).value, "new content");
  // The removed temporary's item no longer stands for the document.
  EXPECT_NE(original->storedNodeId(), std::string("nod_doc"));
  EXPECT_EQ(calls().write(original, 0, "stale").error, ENOENT);
  EXPECT_EQ(calls().read(fresh.value, 0, 100).value, "new content");
}

// The replica knows a node created here by the service's identifier as soon
// as its create commits; the item keeps the local one until its re-key. A
// replacement in between (a rename over an item, the removal that ends a
// safe save) must act on the committed node, and leave the item map as the
// late re-key expects: the item that took the node's place stays its item,
// and the item of the node that went never reaches it again.
TEST_F(VolumeIONamespaceTest, ReplacementsBetweenACommitAndItsRekey) {
  struct Outcome {
    int error = -1;
    std::shared_ptr<VolumeItem> survivor;
    std::string survivorId;
    std::string survivorName;
    // The item of the node that went.
    std::shared_ptr<VolumeItem> gone;
    // (local, service) identifiers whose re-keys are still due.
    std::vector<std::pair<std::string, std::string>> rekeys;
    // The survivor's content, for a file.
    std::optional<std::string> contents;
  };
  const auto written = [this](const std::string& name, const std::string& bytes,
                              std::shared_ptr<VolumeItem>& made) {
    auto created = calls().create(calls().root(), name);
    ASSERT_EQ(created.error, 0);
    made = created.value;
    ASSERT_EQ(calls().write(made, 0, bytes).error, 0);
    ASSERT_EQ(calls().close(made), 0);
  };
  const auto folder = [this](const std::string& name, std::shared_ptr<VolumeItem>& made) {
    auto created = calls().create(calls().root(), name, FSItemType::directory);
    ASSERT_EQ(created.error, 0);
    made = created.value;
  };
  struct Case {
    std::string name;
    std::function<void(Outcome&)> act;
  };
  const Case cases[] = {
      {"a new file renamed over a file whose create committed",
       [&](Outcome& out) {
         std::shared_ptr<VolumeItem> target, source;
         ASSERT_NO_FATAL_FAILURE(written("b.txt", "first", target));
         const std::string local = *target->storedNodeId();
         ASSERT_NO_FATAL_FAILURE(commitCreate(store(), local, "nod_b"));
         ASSERT_NO_FATAL_FAILURE(written("b.txt.tmp", "replacement", source));
         out.error = calls().rename(source, "b.txt.tmp", calls().root(), "b.txt", target).error;
         out = {out.error, source, "nod_b", "b.txt", target, {{local, "nod_b"}}, "replacement"};
       }},
      {"a folder renamed over an empty folder, both creates committed",
       [&](Outcome& out) {
         std::shared_ptr<VolumeItem> target, source;
         ASSERT_NO_FATAL_FAILURE(folder("Old", target));
         ASSERT_NO_FATAL_FAILURE(folder("New", source));
         const std::string targetLocal = *target->storedNodeId();
         const std::string sourceLocal = *source->storedNodeId();
         ASSERT_NO_FATAL_FAILURE(commitCreate(store(), targetLocal, "fld_old"));
         ASSERT_NO_FATAL_FAILURE(commitCreate(store(), sourceLocal, "fld_new"));
         out.error = calls().rename(source, "New", calls().root(), "Old", target).error;
         out = {out.error,   source, "fld_new",
                "Old",       target, {{targetLocal, "fld_old"}, {sourceLocal, "fld_new"}},
                std::nullopt};
       }},
      {"the removal that ends a safe save of a file whose create committed",
       [&](Outcome& out) {
         std::shared_ptr<VolumeItem> document, fresh;
         ASSERT_NO_FATAL_FAILURE(written("Report.pages", "old content", document));
         const std::string local = *document->storedNodeId();
         ASSERT_NO_FATAL_FAILURE(commitCreate(store(), local, "nod_doc"));
         ASSERT_EQ(calls()
                       .rename(document, "Report.pages", calls().root(), "Report.pages.sb-1a2b3c")
                       .error,
                   0);
         ASSERT_NO_FATAL_FAILURE(written("Report.pages", "new content", fresh));
         out.error = calls().remove(document);
         out = {out.error,    fresh, "nod_doc", "Report.pages", document, {{local, "nod_doc"}},
                "new content"};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome out;
    ASSERT_NO_FATAL_FAILURE(c.act(out));
    EXPECT_EQ(out.error, 0);
    if (out.error != 0) continue;
    const auto check = [&](const char* when) {
      SCOPED_TRACE(when);
      const std::optional<StorageNode> node = store().nodes().node(out.survivorId);
      ASSERT_TRUE(node);
      EXPECT_EQ(node->name, out.survivorName);
      EXPECT_EQ(calls().lookup(calls().root(), out.survivorName).value, out.survivor);
      EXPECT_EQ(access().registeredItem(out.survivorId), out.survivor);
      EXPECT_EQ(access().currentNodeId(*out.survivor), out.survivorId);
      EXPECT_NE(access().currentNodeId(*out.gone), out.survivorId);
      EXPECT_EQ(calls().attributes(out.gone).error, ENOENT);
      if (out.contents) {
        EXPECT_EQ(calls().write(out.gone, 0, "stale").error, ENOENT);
        EXPECT_EQ(calls().read(out.survivor, 0, 100).value, *out.contents);
      }
    };
    check("before the re-key");
    for (const auto& [from, to] : out.rekeys) access().rekeyItem(from, to);
    check("after the re-key");
  }
}

}  // namespace
}  // namespace varnel::volume_io_testing
