// Opening, closing, size changes, reads and writes through the volume's
// operations, called directly: staged copies, overlays and replies.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <ctime>
#include <functional>
#include <utility>

#include "Shared/Records/StorageClientError.h"
#include "Shared/Support/SyncPoint.h"
#include "tests/Varnel_Extension/Volume/VolumeIOFixture.h"

namespace varnel::volume_io_testing {
namespace {

class VolumeIOReadWriteTest : public VolumeIOTest {
 protected:
  std::string source(const std::string& nodeId, std::int64_t size = 10) {
    return versionBytes("ver_" + nodeId, size);
  }
  ReplacementOverlay overlayOf(const std::string& nodeId) {
    auto staged = store().staging().latestStagedUpload(nodeId);
    EXPECT_TRUE(staged && staged->overlay);
    return staged && staged->overlay ? *staged->overlay : ReplacementOverlay{};
  }
  std::string uploadState(const std::string& nodeId) {
    auto state = store().staging().latestUploadState(nodeId);
    return state ? state->uploadState : std::string("none");
  }
};

TEST_F(VolumeIOReadWriteTest, ArgumentChecksComeFirst) {
  seedNode("nod_f", "f.bin");
  seedNode("nod_dir", "Dir", std::nullopt, std::nullopt, StorageNodeKind::folder);
  auto f = itemOf("nod_f");
  struct Case {
    const char* what;
    std::function<int()> call;
    int error;
  };
  const Case cases[] = {
      {"read at a negative offset", [&] { return calls().read(f, -1, 4).error; }, EINVAL},
      {"read of a negative length", [&] { return calls().read(f, 0, -4).error; }, EINVAL},
      {"read of the root", [&] { return calls().read(calls().root(), 0, 4).error; }, EINVAL},
      {"read of a folder", [&] { return calls().read(itemOf("nod_dir"), 0, 4).error; }, EINVAL},
      {"read of a gone node", [&] { return calls().read(itemOf("nod_gone"), 0, 4).error; }, EINVAL},
      {"write at a negative offset", [&] { return calls().write(f, -1, "x").error; }, EINVAL},
      {"write to the root", [&] { return calls().write(calls().root(), 0, "x").error; }, EINVAL},
      {"write past the largest offset",
       [&] { return calls().write(f, std::numeric_limits<std::int64_t>::max(), "xy").error; },
       EFBIG},
      {"size change of the root", [&] { return calls().setSize(calls().root(), 1).error; }, EINVAL},
      {"mode change of the root",
       [&] { return calls().setSize(calls().root(), std::nullopt, 0755).error; }, 0},
      {"size change beyond a signed length",
       [&] { return calls().setSize(f, std::uint64_t{1} << 63).error; }, EFBIG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(), c.error);
  }
  EXPECT_EQ(cache_->reads(), 0);
  EXPECT_TRUE(stagingFiles().empty());
}

TEST_F(VolumeIOReadWriteTest, ReadsRemoteContentThroughTheCache) {
  seedNode("nod_f", "f.bin", std::nullopt, 100);
  auto f = itemOf("nod_f");
  EXPECT_EQ(calls().read(f, 0, 100).value, source("nod_f", 100));
  EXPECT_EQ(calls().read(f, 90, 50).value, source("nod_f", 100).substr(90));
  EXPECT_EQ(calls().read(f, 100, 10).value, "");
  EXPECT_EQ(calls().read(f, 5, 0).value, "");

  seedNode("nod_empty", "empty.bin", std::nullopt, std::nullopt);
  auto empty = calls().read(itemOf("nod_empty"), 0, 10);
  EXPECT_EQ(empty.error, 0);
  EXPECT_EQ(empty.value, "");

  struct Case {
    const char* what;
    std::exception_ptr error;
    int posix;
  };
  const Case cases[] = {
      {"offline", std::make_exception_ptr(StorageClientError::offline()), ENETDOWN},
      {"interrupted", std::make_exception_ptr(StorageClientError::interrupted()), ETIMEDOUT},
      {"file error", std::make_exception_ptr(PosixError(ENOSPC)), ENOSPC},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cache_->setFailure(c.error);
    EXPECT_EQ(calls().read(f, 0, 10).error, c.posix);
  }
}

// Reads of blocks on disk remember what they found in the replica for the
// next read of the item; every change between two reads of one item shows in
// the second.
TEST_F(VolumeIOReadWriteTest, StoredReadsFollowEveryChangeBetweenReads) {
  const std::string changed = versionBytes("ver_changed", 10);
  cache_->add("ver_changed", changed);
  cache_->setStored(true);
  using Change = std::function<void(const std::shared_ptr<VolumeItem>&, const std::string&)>;
  struct Case {
    const char* what;
    Change change;
    // The second read's bytes, given the node's source bytes.
    std::function<std::string(const std::string&)> bytes;
    int error;
  };
  const auto same = [](const std::string& src) { return src; };
  const auto none = [](const std::string&) { return std::string(); };
  // The revocation comes last: it holds for the whole Drive.
  const Case cases[] = {
      {"nothing changed", [](const auto&, const auto&) {}, same, 0},
      {"a remote change of the content",
       [&](const auto&, const std::string& id) {
         sql().execute("UPDATE node SET content_version_id = 'ver_changed' WHERE id = ?",
                       {ReplicaStore::Binding::text(id)});
       },
       [&](const std::string&) { return changed; }, 0},
      {"a local write",
       [&](const auto& f, const auto&) { ASSERT_EQ(calls().write(f, 2, "XYZ").value, 3); },
       [](const std::string& src) { return src.substr(0, 2) + "XYZ" + src.substr(5); }, 0},
      {"a removal",
       [&](const auto&, const std::string& id) {
         sql().execute("UPDATE node SET deleted = 1 WHERE id = ?",
                       {ReplicaStore::Binding::text(id)});
       },
       none, EINVAL},
      {"a revocation", [&](const auto&, const auto&) { setRevoked(); }, none, EACCES},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = "nod_" + std::to_string(n++);
    seedNode(id, id + ".bin");
    auto f = itemOf(id);
    const int stored = cache_->storedReads();
    ASSERT_EQ(calls().read(f, 0, 10).value, source(id));
    ASSERT_EQ(calls().read(f, 0, 10).value, source(id));
    ASSERT_EQ(cache_->storedReads(), stored + 2);

    c.change(f, id);
    const auto again = calls().read(f, 0, 10);
    EXPECT_EQ(again.error, c.error);
    EXPECT_EQ(again.value, c.bytes(source(id)));
  }
}

TEST_F(VolumeIOReadWriteTest, SparseCopyMixesSourceAndWrittenBytes) {
  seedNode("nod_f", "f.bin");
  auto f = itemOf("nod_f");
  ASSERT_EQ(calls().write(f, 2, "XYZ").value, 3);
  const auto staged = store().staging().latestStagedUpload("nod_f");
  ASSERT_TRUE(staged);
  EXPECT_TRUE(staged->path.ends_with(".sparse"));
  EXPECT_EQ(std::filesystem::file_size(staged->path), 10u);

  const std::string src = source("nod_f");
  EXPECT_EQ(calls().read(f, 0, 10).value, src.substr(0, 2) + "XYZ" + src.substr(5));
  // Only the clean ranges inside the window are fetched.
  const int before = cache_->reads();
  EXPECT_EQ(calls().read(f, 2, 3).value, "XYZ");
  EXPECT_EQ(cache_->reads(), before);
  EXPECT_EQ(calls().read(f, 10, 5).value, "");
  EXPECT_EQ(cache_->reads(), before);
  EXPECT_EQ(calls().read(f, 8, 100).value, src.substr(8));

  // Cut to 4 and grow to 8: nothing at or past 4 comes from the source.
  ASSERT_EQ(calls().setSize(f, 4).error, 0);
  auto grown = calls().setSize(f, 8);
  ASSERT_EQ(grown.error, 0);
  ASSERT_TRUE(grown.value);
  EXPECT_EQ(grown.value->size, 8u);
  EXPECT_EQ(calls().read(f, 0, 10).value, src.substr(0, 2) + "XY" + std::string(4, '\0'));

  cache_->setLengthError(-1);
  EXPECT_EQ(calls().read(f, 0, 10).error, EIO);
  cache_->setLengthError(1);
  EXPECT_EQ(calls().read(f, 0, 10).error, EIO);
}

TEST_F(VolumeIOReadWriteTest, WritesRecordMinimalDirtyRanges) {
  seedNode("nod_f", "f.bin");
  auto f = itemOf("nod_f");
  ASSERT_EQ(calls().write(f, 0, "").value, 0);
  ASSERT_TRUE(store().staging().latestStagedUpload("nod_f"));
  EXPECT_TRUE(overlayOf("nod_f").dirtyRanges.empty());

  ASSERT_EQ(calls().write(f, 0, "AAAAA").value, 5);
  ASSERT_EQ(calls().write(f, 5, "BBBBB").value, 5);
  EXPECT_EQ(overlayOf("nod_f").dirtyRanges, (std::vector<ByteRange>{{0, 10}}));
  ASSERT_EQ(calls().write(f, 3, "cc").value, 2);  // inside: nothing to record
  EXPECT_EQ(overlayOf("nod_f").dirtyRanges, (std::vector<ByteRange>{{0, 10}}));

  // A gap past the end reads as zeros.
  ASSERT_EQ(calls().write(f, 20, "xyz").value, 3);
  const ReplacementOverlay overlay = overlayOf("nod_f");
  EXPECT_LE(overlay.sourceValidBytes, 10);
  EXPECT_EQ(overlay.dirtyRanges, (std::vector<ByteRange>{{0, 10}, {20, 23}}));
  EXPECT_EQ(calls().read(f, 0, 30).value, "AAAccBBBBB" + std::string(10, '\0') + "xyz");
  EXPECT_EQ(stagingFiles().size(), 1u);
}

TEST_F(VolumeIOReadWriteTest, GapBelowTheValidLengthIsCut) {
  // A staging file shorter than its source's valid length (as after a crash
  // between a resize and its record): a write past its end must not let
  // source bytes show in the gap.
  seedNode("nod_f", "f.bin", std::nullopt, 30);
  auto f = itemOf("nod_f");
  ASSERT_EQ(calls().write(f, 0, "").error, 0);
  const auto staged = store().staging().latestStagedUpload("nod_f");
  ASSERT_TRUE(staged);
  std::filesystem::resize_file(staged->path, 10);
  ASSERT_EQ(calls().write(f, 20, "xyz").value, 3);
  EXPECT_EQ(overlayOf("nod_f").sourceValidBytes, 10);
  EXPECT_EQ(calls().read(f, 0, 23).value,
            source("nod_f", 30).substr(0, 10) + std::string(10, '\0') + "xyz");
}

TEST_F(VolumeIOReadWriteTest, CreatedFilesAreWholeCopies) {
  auto file = calls().create(calls().root(), "new.txt");
  ASSERT_EQ(file.error, 0);
  ASSERT_EQ(calls().open(file.value, kFSVolumeOpenModeWrite), 0);
  ASSERT_EQ(calls().write(file.value, 0, "hello").value, 5);
  ASSERT_EQ(calls().write(file.value, 8, "world").value, 5);
  EXPECT_EQ(calls().read(file.value, 0, 100).value, std::string("hello\0\0\0world", 13));
  EXPECT_EQ(cache_->reads(), 0);
  const std::string id = *file.value->storedNodeId();
  EXPECT_EQ(uploadState(id), "open");
  ASSERT_EQ(calls().close(file.value, kFSVolumeOpenModeWrite), 0);
  EXPECT_EQ(uploadState(id), "open");
  ASSERT_EQ(calls().close(file.value), 0);
  EXPECT_EQ(uploadState(id), "staged");
  // A new write open reopens the same staged write.
  ASSERT_EQ(calls().open(file.value, kFSVolumeOpenModeWrite), 0);
  EXPECT_EQ(uploadState(id), "open");
  EXPECT_EQ(stagingFiles().size(), 1u);
}

TEST_F(VolumeIOReadWriteTest, SizeChanges) {
  seedNode("nod_f", "f.bin", std::nullopt, 10);
  seedNode("nod_zero", "zero.bin", std::nullopt, 0);
  seedNode("nod_noversion", "none.bin", std::nullopt, std::nullopt);
  seedNode("nod_dir", "Dir", std::nullopt, std::nullopt, StorageNodeKind::folder);

  // Only the mode: the current attributes, and no staged copy.
  auto modeOnly = calls().setSize(itemOf("nod_f"), std::nullopt, 0644);
  ASSERT_EQ(modeOnly.error, 0);
  ASSERT_TRUE(modeOnly.value);
  EXPECT_EQ(modeOnly.value->size, 10u);
  EXPECT_FALSE(store().staging().latestStagedUpload("nod_f"));
  auto folder = calls().setSize(itemOf("nod_dir"), 0);
  ASSERT_EQ(folder.error, 0);
  EXPECT_EQ(folder.value->type, FSItemType::directory);

  auto shrunk = calls().setSize(itemOf("nod_f"), 4);
  ASSERT_EQ(shrunk.error, 0);
  EXPECT_EQ(shrunk.value->size, 4u);
  const auto staged = store().staging().latestStagedUpload("nod_f");
  ASSERT_TRUE(staged && staged->overlay);
  EXPECT_TRUE(staged->path.ends_with(".sparse"));
  EXPECT_EQ(staged->overlay->sourceValidBytes, 4);
  EXPECT_EQ(calls().read(itemOf("nod_f"), 0, 10).value, source("nod_f").substr(0, 4));

  ASSERT_EQ(calls().write(itemOf("nod_zero"), 0, "").error, 0);
  const auto zero = store().staging().latestStagedUpload("nod_zero");
  ASSERT_TRUE(zero);
  EXPECT_EQ(std::filesystem::file_size(zero->path), 0u);

  EXPECT_EQ(calls().setSize(itemOf("nod_noversion"), 3).error, EROFS);
  EXPECT_EQ(calls().write(itemOf("nod_noversion"), 0, "x").error, EROFS);
  EXPECT_EQ(calls().setSize(itemOf("nod_gone"), 3).error, ENOENT);
  EXPECT_EQ(stagingFiles().size(), 2u);
}

// Tools that compare times (make, rsync) must see a local change: writes
// and size changes move the modification and change times to the time of
// the change, and the service's time shows again once the change commits.
TEST_F(VolumeIOReadWriteTest, LocalChangesMoveTheTimesUntilTheyCommit) {
  seedNode("nod_t", "t.bin", std::nullopt, 10);  // the service's time: 2000 s
  auto item = itemOf("nod_t");
  const auto timesNow = [&] {
    auto attributes = calls().setSize(item, std::nullopt);
    EXPECT_EQ(attributes.error, 0);
    return attributes.value
               ? std::pair(attributes.value->modifyTime.tv_sec, attributes.value->changeTime.tv_sec)
               : std::pair(time_t{0}, time_t{0});
  };
  EXPECT_EQ(timesNow(), std::pair(time_t{2000}, time_t{2000}));
  // The file system's clock may lag the wall clock by a tick.
  const auto recent = [](time_t t) { return t >= ::time(nullptr) - 2 && t <= ::time(nullptr) + 2; };

  ASSERT_EQ(calls().open(item, kFSVolumeOpenModeWrite), 0);
  ASSERT_EQ(calls().write(item, 2, "ab").error, 0);
  auto [modified, changed] = timesNow();
  EXPECT_TRUE(recent(modified)) << modified;
  EXPECT_EQ(changed, modified);

  // A staged copy last changed at 5000 s, then cut: the cut is the change.
  const auto staged = store().staging().latestStagedUpload("nod_t");
  ASSERT_TRUE(staged);
  const timespec old[2] = {{5000, 0}, {5000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, staged->path.c_str(), old, 0), 0);
  EXPECT_EQ(timesNow().first, 5000);
  auto cut = calls().setSize(item, 3);
  ASSERT_EQ(cut.error, 0);
  EXPECT_TRUE(recent(cut.value->modifyTime.tv_sec)) << cut.value->modifyTime.tv_sec;
  ASSERT_EQ(calls().close(item), 0);

  // The change commits: the service's node (and time) replaces the staged
  // copy.
  const std::vector<PendingOperation> due =
      store().queue().dueOperations(kDriveId, Date::now().adding(3600));
  ASSERT_EQ(due.size(), 1u);
  StorageNode committed = *store().nodes().node("nod_t");
  committed.metadataVersion = 2;
  committed.contentVersionId = "ver_nod_t_2";
  committed.sizeBytes = 3;
  committed.updatedAt = Date::fromSecondsSince1970(3000);
  store().queue().commitOperation(due.front(), committed);
  EXPECT_FALSE(store().staging().latestStagedUpload("nod_t"));
  EXPECT_EQ(timesNow(), std::pair(time_t{3000}, time_t{3000}));
}

TEST_F(VolumeIOReadWriteTest, AccessRules) {
  seedNode("nod_open", "open.bin");
  seedNode("nod_fresh", "fresh.bin");
  ASSERT_EQ(calls().write(itemOf("nod_open"), 0, "a").error, 0);

  setOffline(true);
  // A file whose staged write already exists goes on; a new one cannot start.
  EXPECT_EQ(calls().write(itemOf("nod_open"), 1, "b").value, 1);
  EXPECT_EQ(calls().write(itemOf("nod_fresh"), 0, "b").error, ENETDOWN);
  EXPECT_EQ(calls().setSize(itemOf("nod_fresh"), 2).error, ENETDOWN);
  EXPECT_EQ(calls().remove(itemOf("nod_fresh")), ENETDOWN);
  EXPECT_EQ(stagingFiles().size(), 1u);
  setOffline(false);

  setPermission("view");
  EXPECT_EQ(calls().write(itemOf("nod_open"), 0, "c").error, EROFS);
  EXPECT_EQ(calls().open(itemOf("nod_open"), kFSVolumeOpenModeWrite), EROFS);
  EXPECT_EQ(calls().open(itemOf("nod_open"), kFSVolumeOpenModeRead), 0);
  EXPECT_EQ(calls().setSize(itemOf("nod_open"), 1).error, EROFS);
  EXPECT_EQ(calls().read(itemOf("nod_open"), 0, 2).value, "ab");
  setPermission("edit");

  setRevoked();
  EXPECT_EQ(calls().read(itemOf("nod_open"), 0, 2).error, EACCES);
  EXPECT_EQ(calls().write(itemOf("nod_open"), 0, "d").error, EACCES);
  EXPECT_EQ(calls().open(itemOf("nod_open"), kFSVolumeOpenModeRead), EACCES);
  EXPECT_EQ(calls().setSize(itemOf("nod_open"), 1).error, EACCES);
  EXPECT_EQ(calls().remove(itemOf("nod_open")), EACCES);
  // Closing is never refused, and still hands the content over.
  EXPECT_EQ(uploadState("nod_open"), "open");
  EXPECT_EQ(calls().close(itemOf("nod_open")), 0);
  EXPECT_EQ(uploadState("nod_open"), "staged");
}

TEST_F(VolumeIOReadWriteTest, RevocationDuringAFetchWithholdsTheBytes) {
  seedNode("nod_f", "f.bin");
  cache_->setHook([this] { setRevoked(); });
  auto read = calls().read(itemOf("nod_f"), 0, 10);
  EXPECT_EQ(read.error, EACCES);
  EXPECT_EQ(read.value, "");
}

TEST_F(VolumeIOReadWriteTest, CloseOnlyCountsForTheRegisteredItem) {
  seedNode("nod_f", "f.bin");
  auto registered = itemOf("nod_f");
  ASSERT_EQ(calls().write(registered, 0, "x").error, 0);
  auto stray = std::make_shared<VolumeItem>(std::string("nod_f"));
  EXPECT_EQ(calls().close(stray), 0);
  EXPECT_EQ(uploadState("nod_f"), "open");

  // After a re-key the item closes the uploads of its new identifier.
  access().rekeyItem("nod_f", "nod_g");
  seedNode("nod_g", "g.bin");
  ASSERT_EQ(calls().write(registered, 0, "y").error, 0);
  EXPECT_EQ(uploadState("nod_g"), "open");
  EXPECT_EQ(calls().close(registered), 0);
  EXPECT_EQ(uploadState("nod_g"), "staged");
}

// A listing that held a file just created lets go of it before the kernel
// took the create's reply, and the reclaim that follows comes first: the
// file stays registered, so its writer's close readies the upload (else the
// save would wait for the next mount to be sent) and a lookup finds the
// same item. Once opened, the kernel's forget reclaims it as before.
TEST_F(VolumeIOReadWriteTest, AReclaimBeforeTheCreatesOpenKeepsTheNewFileRegistered) {
  auto made = calls().createFile(calls().root(), "raced.txt");
  ASSERT_EQ(made.error, 0);
  const std::shared_ptr<VolumeItem> file = made.value.first;
  const std::string id = *file->storedNodeId();
  volume_->reclaimItem(file, FSVolumeReply([](FSError) {}, [](int) {}));
  EXPECT_EQ(access().registeredItem(id), file);
  ASSERT_EQ(calls().open(file, kFSVolumeOpenModeWrite), 0);
  ASSERT_EQ(calls().write(file, 0, "saved").value, 5);
  ASSERT_EQ(calls().close(file), 0);
  EXPECT_EQ(uploadState(id), "staged");
  EXPECT_EQ(calls().lookup(calls().root(), "raced.txt").value, file);
  volume_->reclaimItem(file, FSVolumeReply([](FSError) {}, [](int) {}));
  EXPECT_EQ(access().registeredItem(id), nullptr);
}

// A file read while its change commits: the change's bytes move from the
// staging file (removed right after the commit) to the version the commit
// names. Read at any moment of that, the file holds the change: never
// empty, never the version before, never an error.
TEST_F(VolumeIOReadWriteTest, AFileReadWhileItsChangeCommitsHoldsTheChange) {
  enum class Change { create, edit };
  const struct {
    Change change;
    const char* moment;
    bool onDisk;  // the version before is all in the block cache
  } cases[] = {
      {Change::create, "TarnWorksVolume::readBetweenLookups", false},
      {Change::create, "TarnWorksVolume::readStagedUploadFound", false},
      {Change::edit, "TarnWorksVolume::readBetweenLookups", false},
      {Change::edit, "TarnWorksVolume::diskReadBetweenLookups", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.moment);
    const std::string suffix = std::to_string(n++);
    cache_->setStored(c.onDisk);
    std::shared_ptr<VolumeItem> file;
    std::string expected;
    if (c.change == Change::create) {
      auto made = calls().create(calls().root(), "new-" + suffix + ".txt");
      ASSERT_EQ(made.error, 0);
      file = made.value;
      ASSERT_EQ(calls().open(file, kFSVolumeOpenModeWrite), 0);
      expected = "hello";
    } else {
      seedNode("nod_e" + suffix, "e-" + suffix + ".bin");
      file = itemOf("nod_e" + suffix);
      expected = "EDIT" + source("nod_e" + suffix).substr(4);
    }
    ASSERT_EQ(calls().write(file, 0, expected.substr(0, 5)).error, 0);
    ASSERT_EQ(calls().close(file), 0);
    const std::string id = *file->storedNodeId();
    const std::optional<PendingOperation> change = queuedOperationOf(id);
    ASSERT_TRUE(change);
    StorageNode committed = *store().nodes().node(id);
    if (c.change == Change::create) committed.id = "nod_service" + suffix;
    committed.metadataVersion += 1;
    committed.contentVersionId = "ver_committed" + suffix;
    committed.sizeBytes = static_cast<std::int64_t>(expected.size());
    cache_->add(*committed.contentVersionId, expected);

    bool fired = false;
    SyncPoint::instance().setCallback(c.moment, [&] {
      if (std::exchange(fired, true)) return;
      store().queue().commitOperation(*change, committed);
    });
    const auto read = calls().read(file, 0, 100);
    SyncPoint::instance().clearAll();
    ASSERT_TRUE(fired);
    ASSERT_FALSE(store().staging().latestStagedUpload(committed.id)) << "it must have committed";
    EXPECT_EQ(read.error, 0) << std::strerror(read.error);
    EXPECT_EQ(read.value, expected);
  }
}

}  // namespace
}  // namespace varnel::volume_io_testing
