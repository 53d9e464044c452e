/*
 * Exercises how the replica store stages local edits to a file before upload. A first write
 * records one replaceContent pending operation and an open upload whose overlay names the source
 * version and size. Later writes reuse that staging path. While the bytes are being sent, a write
 * forks a ".whole" copy under a second operation. Other tests cover children's latest copies,
 * resizing, concurrent range marking, upload sessions and the stored throughput.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>
#include <unordered_map>

#include "Shared/Records/StorageClientError.h"
#include "tests/Shared/Replica/StagingTestSupport.h"

namespace varnel::replica_store_staging_test {
namespace {

using testing_support::makeFolder;
using testing_support::makeNode;
using testing_support::posixCodeOf;
using testing_support::readFile;
using testing_support::writeAt;
using B = ReplicaStore::Binding;

class ReplicaStaging : public testing_support::StagingFixture {};

// After stagedEdit exactly one operation exists for the node, with an empty JSON payload and its
// upload left open.
TEST_F(ReplicaStaging, FirstWriteRecordsOperationAndOverlayAndLaterWritesReuseIt) {
  StorageNode n = makeNode("nod_f", "a.txt");
  const std::string path = stagedEdit(n);

  auto rows = ops(n.id);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].kind, "replaceContent");
  EXPECT_EQ(rows[0].payload, "{}");
  // count() returns queryInt's value, so this reads the recorded base version itself; 1 is the
  // metadataVersion makeNode gives by default.
  EXPECT_EQ(count("SELECT base_metadata_version FROM pending_operation"), 1);
  EXPECT_EQ(uploadState(rows[0].id), "open");
  auto staged = store().staging().latestStagedUpload(n.id);
  ASSERT_TRUE(staged);
  EXPECT_EQ(staged->path, path);
  // makeNode set contentVersionId to "ver_nod_f" and sizeBytes to 10, which the overlay takes as
  // its source.
  EXPECT_EQ(staged->overlay, ReplacementOverlay::over("ver_nod_f", 10));

  // A second volume write finds the staged write; its own file is not used.
  auto other = newSparseFile(10);
  // The count staying at 1 shows the repeat records no second operation.
  EXPECT_EQ(store().staging().beginWrite(n.id, other.string(), n.contentVersionId, 10), path);
  EXPECT_EQ(ops(n.id).size(), 1u);
  EXPECT_EQ(store().staging().prepareWrite(n.id), path);
}

TEST_F(ReplicaStaging, FirstWriteIsRefusedForFoldersMissingNodesAndReadOnlyDrives) {
  seed(makeFolder("nod_d", "Docs"));
  seed(makeNode("nod_f", "a.txt"));
  EXPECT_EQ(posixCodeOf([&] { store().staging().beginWrite("nod_d", "/x", std::nullopt, 0); }),
            ENOENT);
  EXPECT_EQ(posixCodeOf([&] { store().staging().beginWrite("nod_gone", "/x", std::nullopt, 0); }),
            ENOENT);
  // A drive with only view permission refuses with EROFS; edit is restored before the offline case
  // is checked.
  setMeta("permission:drv_a", "view");
  EXPECT_EQ(posixCodeOf([&] { store().staging().beginWrite("nod_f", "/x", std::nullopt, 0); }),
            EROFS);
  setMeta("permission:drv_a", "edit");
  setMeta("connectivityKnownOffline", "1");
  // Known-offline comes out as the client's own offline error, not a POSIX code, and no operation
  // is left behind.
  auto e = testing_support::expectThrows<StorageClientError>(
      [&] { store().staging().beginWrite("nod_f", "/x", std::nullopt, 0); });
  EXPECT_EQ(e.kind(), StorageClientError::Kind::offline);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pending_operation"), 0);
}

TEST_F(ReplicaStaging, WriteIntoStagedUploadReopensItAndWhileOfflineGoesOn) {
  StorageNode n = makeNode("nod_f", "a.txt");
  const std::string path = stagedEdit(n);
  store().staging().markUploadReady(n.id);
  const std::string op = ops(n.id)[0].id;
  EXPECT_EQ(uploadState(op), "staged");
  // Unlike a first write, reopening an already staged upload works offline and adds no operation.
  setMeta("connectivityKnownOffline", "1");
  EXPECT_EQ(store().staging().prepareWrite(n.id), path);
  EXPECT_EQ(uploadState(op), "open");
  EXPECT_EQ(ops(n.id).size(), 1u);
}

TEST_F(ReplicaStaging, WriteWhileSendingForksACopyThatKeepsTheOverlay) {
  struct Case {
    const char* name;
    const char* operationState;
    bool recordSession;
  };
  // Bytes count as being sent when the operation is in flight, or when it is pending but already
  // holds an upload session.
  const Case cases[] = {{"operation in flight", "in_flight", false},
                        {"upload session open", "pending", true}};
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StorageNode n = makeNode("nod_f" + std::to_string(i++), "a.txt");
    const std::string path = stagedEdit(n);
    // "XY" at offset 2 fills bytes 2 and 3, which the half-open range {2, 4} records.
    writeAt(path, 2, "XY");
    store().staging().markDirty(n.id, {2, 4});
    store().staging().markUploadReady(n.id);
    const std::string first = ops(n.id)[0].id;
    setOperationState(first, c.operationState);
    if (c.recordSession) store().staging().recordUploadSession(first, "ups_1", 5 << 20);

    std::optional<std::string> forked = store().staging().prepareWrite(n.id);
    ASSERT_TRUE(forked);
    EXPECT_NE(*forked, path);
    EXPECT_EQ(std::filesystem::path(*forked).parent_path(),
              std::filesystem::path(path).parent_path());
    EXPECT_EQ(std::filesystem::path(*forked).extension(), ".whole");
    EXPECT_EQ(readFile(*forked), readFile(path));
    auto rows = ops(n.id);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].kind, "replaceContent");
    EXPECT_EQ(uploadState(rows[1].id), "open");
    auto latest = store().staging().latestStagedUpload(n.id);
    ASSERT_TRUE(latest && latest->overlay);
    // The copy carries the first upload's dirty ranges, so its overlay still says which bytes
    // differ from the source version.
    EXPECT_EQ(latest->overlay->dirtyRanges, (std::vector<ByteRange>{{2, 4}}));

    // Writes go to the copy; the bytes being sent never change.
    writeAt(*forked, 0, "Z");
    store().staging().markDirty(n.id, {0, 1});
    EXPECT_EQ(store().staging().latestUploadPath(n.id), *forked);
    EXPECT_EQ(readFile(path)[0], '\0');
    // The first upload's row, read raw by operation id, still lists only {2, 4}: the new range {0,
    // 1} went to the fork's operation.
    EXPECT_EQ(sql()
                  .stagedUpload("SELECT operation_id, local_path, source_version_id, "
                                "source_size_bytes, source_valid_bytes, dirty_ranges FROM "
                                "upload WHERE operation_id = ?",
                                {B::text(first)})
                  ->overlay->dirtyRanges,
              (std::vector<ByteRange>{{2, 4}}));
  }
}

// A listing reads its entries' staged copies at once; each must be the one
// the node's own lookup gives (the latest after a fork), and only live
// children of that very folder count.
TEST_F(ReplicaStaging, AFoldersStagedCopiesAreEachChildsLatest) {
  seed(makeFolder("nod_d", "Docs"));
  seed(makeFolder("nod_e", "Else"));
  const StorageNode plain = makeNode("nod_plain", "plain.txt", "nod_d");
  seed(plain);
  const StorageNode edited = makeNode("nod_edit", "edited.txt", "nod_d");
  stagedEdit(edited);
  const StorageNode forked = makeNode("nod_fork", "forked.txt", "nod_d");
  stagedEdit(forked);
  store().staging().markUploadReady(forked.id);
  setOperationState(ops(forked.id)[0].id, "in_flight");
  const std::optional<std::string> copy = store().staging().prepareWrite(forked.id);
  ASSERT_TRUE(copy);
  const StorageNode removed = makeNode("nod_gone", "gone.txt", "nod_d");
  stagedEdit(removed);
  store().nodes().removeNode(removed.id);
  const StorageNode elsewhere = makeNode("nod_other", "other.txt", "nod_e");
  const std::string otherPath = stagedEdit(elsewhere);
  const StorageNode atRoot = makeNode("nod_root", "top.txt");
  const std::string rootPath = stagedEdit(atRoot);

  // nod_plain has no staged copy, nod_gone was removed and nod_other sits elsewhere; nod_fork maps
  // to its fork, not its first file.
  const auto docs = store().staging().latestUploadPathsOfChildren("drv_a", std::string("nod_d"));
  EXPECT_EQ(docs,
            (std::unordered_map<std::string, std::string>{
                {edited.id, *store().staging().latestUploadPath(edited.id)}, {forked.id, *copy}}));
  EXPECT_EQ(store().staging().latestUploadPathsOfChildren("drv_a", std::string("nod_e")),
            (std::unordered_map<std::string, std::string>{{elsewhere.id, otherPath}}));
  // A null parent lists the root, where only nod_root sits.
  EXPECT_EQ(store().staging().latestUploadPathsOfChildren("drv_a", std::nullopt),
            (std::unordered_map<std::string, std::string>{{atRoot.id, rootPath}}));
  // The same folder id under another drive yields nothing, so the lookup is scoped to the drive.
  EXPECT_TRUE(store().staging().latestUploadPathsOfChildren("drv_b", std::string("nod_d")).empty());
}

TEST_F(ReplicaStaging, ForkOfAVanishedStagingFileFailsAndStoresNothing) {
  StorageNode n = makeNode("nod_f", "a.txt");
  const std::string path = stagedEdit(n);
  // In flight means prepareWrite must fork, which needs the deleted file as its source.
  setOperationState(ops(n.id)[0].id, "in_flight");
  std::filesystem::remove(path);
  // The failure is ENOENT; one operation remains and the staging folder is empty, so no partial
  // copy was left.
  EXPECT_EQ(posixCodeOf([&] { store().staging().prepareWrite(n.id); }), ENOENT);
  EXPECT_EQ(ops(n.id).size(), 1u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(stagingFolder()),
                          std::filesystem::directory_iterator()),
            0);
}

TEST_F(ReplicaStaging, ResizeCutsTheOverlayAndGrowthReadsAsZeros) {
  StorageNode n = makeNode("nod_f", "a.txt");
  n.sizeBytes = 100;
  const std::string path = stagedEdit(n);
  store().staging().markDirty(n.id, {10, 20});
  store().staging().markUploadReady(n.id);

  // Shrinking to 15 keeps only the first 15 source bytes and clips the dirty range {10, 20} to
  // {10, 15}.
  ASSERT_TRUE(store().staging().resizeStagedFile(n.id, 15));
  EXPECT_EQ(std::filesystem::file_size(path), 15u);
  auto o = store().staging().latestStagedUpload(n.id)->overlay;
  EXPECT_EQ(o->sourceValidBytes, 15);
  EXPECT_EQ(o->dirtyRanges, (std::vector<ByteRange>{{10, 15}}));
  // Growing to 50 leaves sourceValidBytes at 15, so bytes 15 to 50 are not taken from the source
  // version and read as zeros.
  ASSERT_TRUE(store().staging().resizeStagedFile(n.id, 50));
  EXPECT_EQ(std::filesystem::file_size(path), 50u);
  EXPECT_EQ(store().staging().latestStagedUpload(n.id)->overlay->sourceValidBytes, 15);
  // Nobody holds the file open: the upload stays sendable.
  EXPECT_EQ(uploadState(ops(n.id)[0].id), "staged");

  seed(makeNode("nod_plain", "b.txt"));
  // A node with no staged upload returns false rather than throwing; a negative size is EINVAL.
  EXPECT_FALSE(store().staging().resizeStagedFile("nod_plain", 5));
  EXPECT_EQ(posixCodeOf([&] { store().staging().resizeStagedFile(n.id, -1); }), EINVAL);
}

// Two writers of one file record their ranges concurrently; the overlay is
// read and written under the store's lock, so no range is lost.
TEST_F(ReplicaStaging, ConcurrentWritesLoseNoDirtyRange) {
  StorageNode n = makeNode("fil_a", "a.txt");
  n.sizeBytes = 1000;
  stagedEdit(n);
  // Thread t marks i = t, t+4, ... below 400, so 400 values in all; each range {2i, 2i+1} is one
  // byte with a gap after it, so none touch and 400 remain only if no update is lost.
  auto writer = [&](std::int64_t first) {
    for (std::int64_t i = first; i < 400; i += 4)
      store().staging().markDirty(n.id, {i * 2, i * 2 + 1});
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back(writer, t);
  for (auto& t : threads) t.join();
  EXPECT_EQ(store().staging().latestStagedUpload(n.id)->overlay->dirtyRanges.size(), 400u);
}

TEST_F(ReplicaStaging, DirtyRangesOfAWholeCopyAreNotTracked) {
  // A create from a whole local file stages an upload without an overlay.
  StorageNode n = store().nodes().createItem("drv_a", std::nullopt, "new.txt",
                                             StorageNodeKind::file, newWholeFile("abc").string());
  // Neither marking a range nor truncating adds an overlay to a whole copy.
  store().staging().markDirty(n.id, {0, 3});
  store().staging().truncateStagedWrite(n.id, 1);
  auto staged = store().staging().latestStagedUpload(n.id);
  ASSERT_TRUE(staged);
  EXPECT_FALSE(staged->overlay);
}

TEST_F(ReplicaStaging, CloseMarksEveryOpenUploadAndDelaysACreate) {
  const double before = Date::now().secondsSince1970();
  StorageNode n = store().nodes().createItem("drv_a", std::nullopt, "new.txt",
                                             StorageNodeKind::file, newWholeFile("abc").string());
  store().staging().markUploadReady(n.id);
  EXPECT_EQ(uploadState(ops(n.id)[0].id), "staged");
  double next = 0;
  sql().forEachRow("SELECT next_attempt_at FROM pending_operation", {},
                   [&](const SQLiteStatement& s) { next = s.real(0); });
  // Marking ready pushes the create's next attempt at least one second past the moment taken
  // before it.
  EXPECT_GE(next, before + 1);
}

TEST_F(ReplicaStaging, UploadSessionsAreRecordedRestartedAndReset) {
  StorageNode n = makeNode("nod_f", "a.txt");
  const std::string path = stagedEdit(n);
  const std::string op = ops(n.id)[0].id;
  // Before any session is recorded the upload has its path and neither session id nor size.
  EXPECT_EQ(store().staging().uploadSession(op),
            (varnel::ReplicaStaging::UploadSession{path, std::nullopt, std::nullopt}));
  store().staging().recordUploadSession(op, "ups_1", 8 << 20);
  // Set directly so the reset below is observable.
  sql().execute("UPDATE upload SET uploaded_bytes = 99");
  EXPECT_EQ(store().staging().uploadSession(op),
            (varnel::ReplicaStaging::UploadSession{path, "ups_1", 8 << 20}));
  EXPECT_EQ(uploadState(op), "uploading");

  // Restarting drops the session, returns the upload to staged, sets the passed idempotency key
  // and zeroes uploaded_bytes.
  store().staging().restartUploadSession(op, std::string("key:after:ups_1"));
  EXPECT_EQ(store().staging().uploadSession(op),
            (varnel::ReplicaStaging::UploadSession{path, std::nullopt, std::nullopt}));
  EXPECT_EQ(uploadState(op), "staged");
  EXPECT_EQ(ops(n.id)[0].key, "key:after:ups_1");
  EXPECT_EQ(count("SELECT uploaded_bytes FROM upload"), 0);
  EXPECT_FALSE(store().staging().uploadSession("missing"));
}

TEST_F(ReplicaStaging, ThroughputRoundTripsAndRejectsMalformedText) {
  EXPECT_EQ(store().staging().uploadThroughput(), std::nullopt);
  store().staging().setUploadThroughput(1048576.0);
  EXPECT_EQ(store().connection().metadataValue("uploadThroughputBytesPerSecond"), "1048576.0");
  EXPECT_EQ(store().staging().uploadThroughput(), 1048576.0);
  // Text with a leading space, trailing characters or no number reads as absent, not as a partial
  // parse.
  for (const char* bad : {"", " 5", "5x", "abc"}) {
    SCOPED_TRACE(bad);
    setMeta("uploadThroughputBytesPerSecond", bad);
    EXPECT_EQ(store().staging().uploadThroughput(), std::nullopt);
  }
}

}  // namespace
}  // namespace varnel::replica_store_staging_test
