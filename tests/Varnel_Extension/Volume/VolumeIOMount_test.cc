// The volume through a real FUSE mount, used the way people and programs use
// a folder; after each use the replica's operations, uploads and staging
// files are checked.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>
#include <random>
#include <set>

#include "tests/Varnel_Extension/Volume/VolumeIOFixture.h"

namespace varnel::volume_io_testing {
namespace {

// Builds `size` bytes from a Mersenne Twister seeded with `seed`, taking the low eight bits of one
// output per byte, so the same seed always yields the same bytes and a test can compare a copy
// against a fresh call. A size of 0 gives an empty string.
std::string randomBytes(std::size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(gen() & 0xFF);
  return bytes;
}

// Each test gets a folder named "outside" under the fixture's home, which is not part of the
// volume, and the volume mounted at home/mnt. Shell commands copy, patch or extract between the
// two, and the helpers below then read the replica's tables to check what each use left behind.
class VolumeIOMountTest : public VolumeIOTest {
 protected:
  void SetUp() override {
    VolumeIOTest::SetUp();
    outside_ = home_.path() / "outside";
    std::filesystem::create_directories(outside_);
    // The mount is made only after the base SetUp, because it takes the base fixture's `volume_`.
    mount_ = std::make_unique<MountedVolume>(volume_, home_.path() / "mnt");
  }
  void TearDown() override {
    // Resetting the mount first unmounts while the volume and replica are still alive; the base
    // TearDown runs only after that.
    mount_.reset();
    VolumeIOTest::TearDown();
  }

  std::filesystem::path mnt() const { return mount_->path(); }
  std::string m(const std::string& relative) const { return (mnt() / relative).string(); }

  // Returns the live node with this exact name, or nullopt when none matches. If several match,
  // the last row visited wins, so tests use names that are unique in the Drive.
  std::optional<StorageNode> liveNamed(const std::string& name) {
    std::optional<StorageNode> found;
    sql().forEachRow(
        "SELECT id FROM node WHERE name = ? AND deleted = 0", {ReplicaStore::Binding::text(name)},
        [&](const SQLiteStatement& row) { found = store().nodes().node(row.text(0)); });
    return found;
  }
  // Kinds are ordered by `created_at`, so a test can compare the exact sequence queued for a node,
  // for example a single "replaceContent" after several writes.
  std::vector<std::string> operations(const std::string& nodeId) {
    std::vector<std::string> kinds;
    sql().forEachRow("SELECT kind FROM pending_operation WHERE node_id = ? ORDER BY created_at",
                     {ReplicaStore::Binding::text(nodeId)},
                     [&](const SQLiteStatement& row) { kinds.push_back(row.text(0)); });
    return kinds;
  }
  // Maps a node with no recorded upload to "none", so `eventually` loops can compare plain
  // strings.
  std::string uploadState(const std::string& nodeId) {
    auto state = store().staging().latestUploadState(nodeId);
    return state ? state->uploadState : std::string("none");
  }

  // Local paths of every upload row, for all nodes, used to tell files that uploads hold from
  // files that were only made ahead.
  std::set<std::filesystem::path> uploadPaths() {
    std::set<std::filesystem::path> paths;
    sql().forEachRow("SELECT local_path FROM upload", {},
                     [&](const SQLiteStatement& row) { paths.insert(row.text(0)); });
    return paths;
  }
  // What the staging folder holds now (stagingFiles() empties the supply
  // first).
  std::set<std::filesystem::path> stagingFolder() {
    std::set<std::filesystem::path> files;
    // Lists only the staging root's direct entries. It reads the folder as it is, so files made
    // ahead and not yet taken are included.
    for (const auto& e : std::filesystem::directory_iterator(access().stagingRoot())) {
      files.insert(e.path());
    }
    return files;
  }

  std::filesystem::path outside_;
  std::unique_ptr<MountedVolume> mount_;
};

// The size, 3 MiB plus 17 bytes, is not a multiple of any block size, so the last block is
// partial. The new file is expected to queue exactly one createFile, stage as a whole file holding
// the copied bytes, and be read back without one read reaching the content cache.
TEST_F(VolumeIOMountTest, CopyInAndReadBack) {
  const std::string bytes = randomBytes(3 * 1024 * 1024 + 17, 1);
  writeWhole(outside_ / "photo.raw", bytes);
  auto copied = shell("cp " + (outside_ / "photo.raw").string() + " " + m("photo.raw"));
  ASSERT_EQ(copied.status, 0) << copied.output;
  EXPECT_EQ(readWhole(mnt() / "photo.raw"), bytes);

  const auto node = liveNamed("photo.raw");
  ASSERT_TRUE(node);
  EXPECT_EQ(operations(node->id), std::vector<std::string>{"createFile"});
  EXPECT_TRUE(eventually([&] { return uploadState(node->id) == "staged"; }));
  const auto staged = store().staging().latestStagedUpload(node->id);
  ASSERT_TRUE(staged);
  EXPECT_FALSE(staged->overlay);
  EXPECT_TRUE(staged->path.ends_with(".whole"));
  EXPECT_EQ(readWhole(staged->path), bytes);
  EXPECT_EQ(std::filesystem::file_size(mnt() / "photo.raw"), bytes.size());
  EXPECT_EQ(cache_->reads(), 0);
}

// The node has 100000 remote bytes. The first dd writes one 4096-byte block at seek 3, which
// covers bytes 12288 to 16384. The second writes 1000 bytes at seek 150 with bs=1000, which covers
// 150000 to 151000, well past the old end.
TEST_F(VolumeIOMountTest, DdAtAnOffsetAndPastTheEnd) {
  seedNode("nod_remote", "remote.bin", std::nullopt, 100000);
  std::string model = versionBytes("ver_nod_remote", 100000);
  writeWhole(outside_ / "patch", std::string(4096, 'P'));
  writeWhole(outside_ / "tail", std::string(1000, 'T'));

  auto patched = shell("dd if=" + (outside_ / "patch").string() + " of=" + m("remote.bin") +
                       " bs=4096 seek=3 conv=notrunc status=none");
  ASSERT_EQ(patched.status, 0) << patched.output;
  model.replace(3 * 4096, 4096, std::string(4096, 'P'));
  auto past = shell("dd if=" + (outside_ / "tail").string() + " of=" + m("remote.bin") +
                    " bs=1000 seek=150 conv=notrunc status=none");
  ASSERT_EQ(past.status, 0) << past.output;
  // The gap from 100000 to 150000 reads back as zeros. It is not listed among the dirty ranges
  // below, which hold only the two written spans.
  model.resize(150000, '\0');
  model += std::string(1000, 'T');

  EXPECT_EQ(readWhole(mnt() / "remote.bin"), model);
  const auto staged = store().staging().latestStagedUpload("nod_remote");
  // A node with remote content stages as a sparse overlay over its source instead of a whole copy.
  ASSERT_TRUE(staged && staged->overlay);
  EXPECT_TRUE(staged->path.ends_with(".sparse"));
  EXPECT_EQ(staged->overlay->dirtyRanges,
            (std::vector<ByteRange>{{3 * 4096, 4 * 4096}, {150000, 151000}}));
  // Both writes fold into one replaceContent, and the single staging file checked below holds both
  // of them.
  EXPECT_EQ(operations("nod_remote"), std::vector<std::string>{"replaceContent"});
  EXPECT_TRUE(eventually([&] { return uploadState("nod_remote") == "staged"; }));
  EXPECT_EQ(stagingFiles().size(), 1u);
}

// Shrinks to 1000 bytes and then grows to 3000. The grown tail, bytes 1000 to 3000, must read as
// zeros rather than the source's old bytes 1000 to 3000.
TEST_F(VolumeIOMountTest, TruncateDownAndUp) {
  seedNode("nod_t", "t.bin", std::nullopt, 5000);
  const std::string source = versionBytes("ver_nod_t", 5000);
  // The service's time until the first change, then the change's.
  struct stat before {};
  ASSERT_EQ(::stat((mnt() / "t.bin").c_str(), &before), 0);
  EXPECT_EQ(before.st_mtim.tv_sec, 2000);
  ASSERT_EQ(shell("truncate -s 1000 " + m("t.bin")).status, 0);
  struct stat after {};
  ASSERT_EQ(::stat((mnt() / "t.bin").c_str(), &after), 0);
  // The two seconds of slack allow for the clock moving on between the truncate and this check.
  EXPECT_GE(after.st_mtim.tv_sec, ::time(nullptr) - 2);
  EXPECT_GE(after.st_ctim.tv_sec, ::time(nullptr) - 2);
  EXPECT_EQ(readWhole(mnt() / "t.bin"), source.substr(0, 1000));
  ASSERT_EQ(shell("truncate -s 3000 " + m("t.bin")).status, 0);
  EXPECT_EQ(readWhole(mnt() / "t.bin"), source.substr(0, 1000) + std::string(2000, '\0'));
  EXPECT_EQ(std::filesystem::file_size(mnt() / "t.bin"), 3000u);
  const auto staged = store().staging().latestStagedUpload("nod_t");
  ASSERT_TRUE(staged && staged->overlay);
  // sourceValidBytes stays at the smallest size the file reached, so the later grow does not
  // expose source bytes beyond 1000.
  EXPECT_EQ(staged->overlay->sourceValidBytes, 1000);
  // Nobody holds it open for writing: it stays sendable.
  EXPECT_TRUE(eventually([&] { return uploadState("nod_t") == "staged"; }));
}

// Builds a/b/c, moves note.txt up one level and then into d, and checks that the replica's parent
// link follows the second move.
TEST_F(VolumeIOMountTest, FoldersMovesAndRecursiveRemoval) {
  ASSERT_EQ(shell("mkdir -p " + m("a/b/c")).status, 0);
  ASSERT_EQ(shell("echo hello > " + m("a/b/c/note.txt")).status, 0);
  ASSERT_EQ(shell("mkdir " + m("d")).status, 0);
  ASSERT_EQ(shell("mv " + m("a/b/c/note.txt") + " " + m("a/b/renamed.txt")).status, 0);
  ASSERT_EQ(shell("mv " + m("a/b/renamed.txt") + " " + m("d/")).status, 0);
  EXPECT_EQ(readWhole(mnt() / "d/renamed.txt"), "hello\n");
  const auto note = liveNamed("renamed.txt");
  const auto d = liveNamed("d");
  ASSERT_TRUE(note && d);
  EXPECT_EQ(note->parentId, d->id);

  // Folders a, b and c, and note.txt, were created here and never sent, so removing them must not
  // queue any trash operations.
  ASSERT_EQ(shell("rm -r " + m("a")).status, 0);
  EXPECT_FALSE(std::filesystem::exists(mnt() / "a"));
  EXPECT_FALSE(liveNamed("a") || liveNamed("b") || liveNamed("c"));
  // The folders were never sent: their creates are gone with them.
  EXPECT_EQ(count("SELECT COUNT(*) FROM pending_operation WHERE kind = 'trash'"), 0);

  // Once d goes, nothing created in this test remains. note.txt's staging file and upload row go
  // with it.
  ASSERT_EQ(shell("rm -r " + m("d")).status, 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM node WHERE deleted = 0"), 0);
  EXPECT_TRUE(stagingFiles().empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM upload"), 0);
}

// The archive holds four files, one of them empty, plus three folders. Only the files count as
// createFile operations, and each file, the empty one included, gets its own staged upload and
// staging file.
TEST_F(VolumeIOMountTest, ExtractAnArchive) {
  const std::filesystem::path tree = outside_ / "tree";
  std::filesystem::create_directories(tree / "src/lib");
  std::filesystem::create_directories(tree / "docs");
  writeWhole(tree / "src/main.c", "int main(void) { return 0; }\n");
  writeWhole(tree / "src/lib/big.bin", randomBytes(700000, 2));
  writeWhole(tree / "docs/empty.txt", "");
  writeWhole(tree / "README", "read me\n");
  ASSERT_EQ(
      shell("tar -C " + tree.string() + " -cf " + (outside_ / "t.tar").string() + " .").status, 0);
  // -m and the no-same options keep tar from setting times, owners and modes, so only names and
  // bytes matter to the diff.
  auto extracted = shell("tar -C " + mnt().string() + " -xf " + (outside_ / "t.tar").string() +
                         " --no-same-owner --no-same-permissions -m");
  ASSERT_EQ(extracted.status, 0) << extracted.output;
  auto compared = shell("diff -r " + tree.string() + " " + mnt().string());
  EXPECT_EQ(compared.status, 0) << compared.output;
  EXPECT_EQ(count("SELECT COUNT(*) FROM pending_operation WHERE kind = 'createFile'"), 4);
  EXPECT_TRUE(
      eventually([&] { return count("SELECT COUNT(*) FROM upload WHERE state = 'staged'") == 4; }));
  EXPECT_EQ(stagingFiles().size(), 4u);
}

TEST_F(VolumeIOMountTest, EditorSaveKeepsTheDocument) {
  seedNode("nod_doc", "doc.txt", std::nullopt, 300);
  // Another program holds the original open for writing throughout.
  const int stale = ::open(m("doc.txt").c_str(), O_WRONLY);
  ASSERT_GE(stale, 0);
  // Write a temporary file, then rename it over the original.
  ASSERT_EQ(shell("printf \"version two\" > " + m(".doc.txt.swp") + " && mv " + m(".doc.txt.swp") +
                  " " + m("doc.txt"))
                .status,
            0);
  EXPECT_EQ(readWhole(mnt() / "doc.txt"), "version two");
  // A write through the handle to the replaced file fails instead of reaching "version two", which
  // is still intact after the close.
  EXPECT_EQ(::pwrite(stale, "stale", 5, 0), -1);
  ::close(stale);
  EXPECT_EQ(readWhole(mnt() / "doc.txt"), "version two");
  // The swap file's node does not survive: doc.txt keeps its identifier, and the change is one
  // replaceContent.
  EXPECT_EQ(count("SELECT COUNT(*) FROM node WHERE deleted = 0"), 1);
  ASSERT_TRUE(store().nodes().node("nod_doc"));
  EXPECT_EQ(operations("nod_doc"), std::vector<std::string>{"replaceContent"});
  EXPECT_TRUE(eventually([&] { return uploadState("nod_doc") == "staged"; }));

  // The safe-save pattern: rename to ".sb-", write the new file, remove.
  ASSERT_EQ(shell("printf \"version three\" > " + (outside_ / "v3").string()).status, 0);
  seedNode("nod_sheet", "sheet.numbers", std::nullopt, 50);
  // The original is renamed aside, a new file is copied in under its name, and the aside copy is
  // removed. nod_sheet must end up with its own name and one replaceContent, not a create and a
  // trash.
  auto saved = shell("mv " + m("sheet.numbers") + " " + m("sheet.numbers.sb-a1b2c3") + " && cp " +
                     (outside_ / "v3").string() + " " + m("sheet.numbers") + " && rm " +
                     m("sheet.numbers.sb-a1b2c3"));
  ASSERT_EQ(saved.status, 0) << saved.output;
  EXPECT_EQ(readWhole(mnt() / "sheet.numbers"), "version three");
  const auto sheet = store().nodes().node("nod_sheet");
  ASSERT_TRUE(sheet);
  EXPECT_EQ(sheet->name, "sheet.numbers");
  EXPECT_EQ(operations("nod_sheet"), std::vector<std::string>{"replaceContent"});
  EXPECT_EQ(count("SELECT COUNT(*) FROM node WHERE deleted = 0"), 2);
  EXPECT_EQ(stagingFiles().size(), 2u);
}

TEST_F(VolumeIOMountTest, CreatesTakeTheStagingFilesMadeAheadAndTheUnmountRemovesTheRest) {
  StagingFileSupply& supply = access().stagingSupply();
  // As a worked example, with a capacity of 8 the first create makes its own file, the supply
  // refills to 8, and second.txt plus three touches take 4 of them. That leaves 5 upload paths, 4
  // of them from the supply.
  constexpr std::size_t kFull = StagingFileSupply::kCapacity;
  // A folder has no staging file: nothing is made ahead for it.
  ASSERT_EQ(shell("mkdir " + m("dir")).status, 0);
  EXPECT_EQ(supply.available(), 0u);
  EXPECT_TRUE(stagingFolder().empty());

  // The first create finds the supply empty and makes its own file.
  ASSERT_EQ(shell("touch " + m("dir/first.txt")).status, 0);
  // The refill finishes after the create returns, so the test polls for it.
  ASSERT_TRUE(eventually([&] { return supply.available() == kFull; }));
  std::set<std::filesystem::path> supplied = stagingFolder();
  // Removing the first create's own file leaves exactly the files made ahead.
  for (const std::filesystem::path& used : uploadPaths()) supplied.erase(used);
  ASSERT_EQ(supplied.size(), kFull);

  // Half the supply goes to creates (the last of them asks for a refill).
  ASSERT_EQ(shell("printf hello > " + m("dir/second.txt")).status, 0);
  // The loop starts at 1 because second.txt is the first of the kFull / 2 creates.
  for (std::size_t i = 1; i < kFull / 2; ++i) {
    ASSERT_EQ(shell("touch " + m("dir/more-" + std::to_string(i))).status, 0);
  }
  EXPECT_EQ(readWhole(mnt() / "dir/second.txt"), "hello");
  const std::set<std::filesystem::path> used = uploadPaths();
  ASSERT_EQ(used.size(), 1 + kFull / 2);
  std::size_t takenFromSupply = 0;
  for (const std::filesystem::path& path : used) {
    EXPECT_EQ(path.parent_path(), access().stagingRoot());
    takenFromSupply += supplied.contains(path) ? 1 : 0;
  }
  EXPECT_EQ(takenFromSupply, kFull / 2);
  EXPECT_TRUE(eventually([&] { return supply.available() == kFull; }));

  // The unmount leaves only the files the replica keeps.
  mount_.reset();
  // After unmount, staging files that no upload took are gone, and only the upload paths remain.
  EXPECT_EQ(stagingFolder(), used);
}

TEST_F(VolumeIOMountTest, ViewOnlyOfflineAndRevokedDrives) {
  seedNode("nod_f", "f.txt", std::nullopt, 20);
  seedNode("nod_g", "g.txt", std::nullopt, 20);
  // Under view permission, appends, creates and mkdir all fail, and reads still serve the seeded
  // version without staging anything.
  setPermission("view");
  auto refused = shell("echo x >> " + m("f.txt"));
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.output.find("Read-only file system"), std::string::npos) << refused.output;
  EXPECT_NE(shell("touch " + m("new.txt")).status, 0);
  EXPECT_NE(shell("mkdir " + m("dir")).status, 0);
  EXPECT_EQ(readWhole(mnt() / "f.txt"), versionBytes("ver_nod_f", 20));
  EXPECT_FALSE(store().staging().latestStagedUpload("nod_f"));
  setPermission("edit");

  // This write, made while the Drive still takes changes, gives f.txt a staged copy. Writes into
  // that copy continue after going offline.
  ASSERT_EQ(shell("printf abc | dd of=" + m("f.txt") + " conv=notrunc status=none").status, 0);
  setOffline(true);
  // Writes into the staged copy go on; new changes are refused.
  auto more = shell("printf XYZ | dd of=" + m("f.txt") + " bs=1 seek=5 conv=notrunc status=none");
  EXPECT_EQ(more.status, 0) << more.output;
  // g.txt has no staged copy, so its first write while offline fails with ENETDOWN. A create fails
  // the same way, while the rename and removal are only expected to fail.
  auto fresh = shell("printf abc | dd of=" + m("g.txt") + " conv=notrunc status=none");
  EXPECT_NE(fresh.output.find("Network is down"), std::string::npos) << fresh.output;
  auto created = shell("touch " + m("new.txt"));
  EXPECT_NE(created.output.find("Network is down"), std::string::npos) << created.output;
  EXPECT_NE(shell("mv " + m("f.txt") + " " + m("h.txt")).status, 0);
  EXPECT_NE(shell("rm " + m("g.txt")).status, 0);
  EXPECT_FALSE(store().staging().latestStagedUpload("nod_g"));
  // Expected f.txt: bytes 0 to 3 replaced by "abc" before going offline, and bytes 5 to 8 by "XYZ"
  // while offline.
  std::string expected = versionBytes("ver_nod_f", 20);
  expected.replace(0, 3, "abc");
  expected.replace(5, 3, "XYZ");
  EXPECT_EQ(readWhole(mnt() / "f.txt"), expected);
  setOffline(false);

  // Once revoked, reading, listing and creating all fail. f.txt's staging file remains, so the
  // count stays at 1.
  setRevoked();
  auto denied = shell("cat " + m("f.txt"));
  EXPECT_NE(denied.status, 0);
  EXPECT_NE(denied.output.find("Permission denied"), std::string::npos) << denied.output;
  EXPECT_NE(shell("ls " + mnt().string()).status, 0);
  EXPECT_NE(shell("touch " + m("x.txt")).status, 0);
  EXPECT_EQ(stagingFiles().size(), 1u);
}

// One open file read twice from blocks on disk, with the kernel's pages of
// it dropped between the reads: what changed in the replica meanwhile is what
// the second read shows.
TEST_F(VolumeIOMountTest, AnOpenFileReadsWhatChangedBetweenReads) {
  constexpr std::int64_t kSize = 100000;
  // The cache holds the changed version's bytes in stored form, which the first case's second read
  // is expected to serve.
  cache_->add("ver_changed", versionBytes("ver_changed", kSize));
  cache_->setStored(true);
  struct Case {
    const char* what;
    std::function<void(const std::string&)> change;
    std::string bytes;
    int error;
  };
  // The revocation comes last: it holds for the whole Drive.
  const Case cases[] = {
      {"a remote change of the content",
       [&](const std::string& id) {
         sql().execute("UPDATE node SET content_version_id = 'ver_changed' WHERE id = ?",
                       {ReplicaStore::Binding::text(id)});
       },
       versionBytes("ver_changed", kSize).substr(0, 4096), 0},
      {"a revocation", [&](const std::string&) { setRevoked(); }, "", EACCES},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case seeds its own node (nod_0, nod_1), so the first read shows that node's seeded
    // version.
    const std::string id = "nod_" + std::to_string(n++);
    seedNode(id, id + ".bin", std::nullopt, kSize);
    const int fd = ::open(m(id + ".bin").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    std::string got(4096, '\0');
    EXPECT_EQ(::pread(fd, got.data(), got.size(), 0), 4096);
    EXPECT_EQ(got, versionBytes("ver_" + id, kSize).substr(0, 4096));

    c.change(id);
    // This drops the kernel's cached pages for the file. Without it, the second pread could be
    // answered from those pages and show the bytes from before the change.
    EXPECT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
    const ssize_t count = ::pread(fd, got.data(), got.size(), 0);
    // errno is read right after the failing pread, before any other call can overwrite it.
    if (c.error != 0) {
      EXPECT_EQ(count, -1);
      EXPECT_EQ(errno, c.error);
    } else {
      EXPECT_EQ(count, 4096);
      EXPECT_EQ(got, c.bytes);
    }
    ::close(fd);
  }
  // Reads went through the cache's stored path and never through its plain reads.
  EXPECT_GT(cache_->storedReads(), 0);
  EXPECT_EQ(cache_->reads(), 0);
}

}  // namespace
}  // namespace varnel::volume_io_testing
