/*
 * Tests how the staging folder is cleaned and how unsent edits are kept. prepareForMount, for one
 * drive, settles each operation's upload state, removes staging files no row references and the
 * paths queued in staging_cleanup, and makes again the empty file of a create whose file is lost.
 * unsentChangeURL turns a service name into a bounded file name inside the unsent folder.
 * moveToUnsentChanges and keepUnsentChange copy a staged edit there, filling bytes never written
 * from the source reader and naming the copy incomplete when they cannot be filled. The remaining
 * tests cover nothing to keep, a name that would leave the folder, and failed reads or moves.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "Shared/Records/TypedIdentifier.h"
#include "Shared/Replica/SQLiteError.h"
#include "tests/Shared/Replica/StagingTestSupport.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;
using testing_support::makeNode;
using testing_support::readFile;
using testing_support::writeAt;
using testing_support::writeFile;
using B = ReplicaStore::Binding;

class ReplicaCleanup : public testing_support::StagingFixture {
 protected:
  // Moves the first operation of the node into unsent changes inside a transaction, as every call
  // in these tests does, and returns that operation's id.
  std::string keepFirst(const std::string& nodeId) {
    auto rows = ops(nodeId);
    EXPECT_FALSE(rows.empty());
    store().connection().transaction(
        [&] { store().staging().moveToUnsentChanges(rows[0].id, "drv_a", nodeId); });
    return rows[0].id;
  }
};

TEST_F(ReplicaCleanup, MountStagesOpenUploadsAndRemovesCommittedAndOrphanedFiles) {
  StorageNode a = makeNode("fil_a", "a.txt");
  const std::string openPath = stagedEdit(a);
  StorageNode b = makeNode("fil_b", "b.txt");
  const std::string uploadingPath = stagedEdit(b);
  // The recorded upload session is what leaves b's operation "uploading" after the mount, while
  // a's, which has none, becomes "staged".
  store().staging().recordUploadSession(ops(b.id)[0].id, "ups", 1);
  // c belongs to drv_b, so mounting drv_a leaves its operation "open".
  StorageNode c = makeNode("fil_c", "c.txt", std::nullopt, StorageNodeKind::file, 1, "drv_b");
  seed(c);
  store().staging().beginWrite(c.id, newSparseFile(10, "drv_b").string(), c.contentVersionId, 10);

  // No row names this file, so the mount removes it as orphaned; the hidden file and the empty
  // subfolder below are kept.
  const fs::path orphan = newWholeFile("lost");
  const fs::path hidden = stagingFolder() / ".keep";
  writeFile(hidden, "x");
  fs::create_directories(stagingFolder() / "sub");
  // A row that names its file through a symbolic link still protects it.
  const fs::path linked = newWholeFile("linked");
  fs::create_directory_symlink(stagingFolder(), dir_.path() / "alias");
  store().nodes().createItem("drv_a", std::nullopt, "linked.txt", StorageNodeKind::file,
                             (dir_.path() / "alias" / linked.filename()).string());
  const fs::path committed = newWholeFile("done");
  // Two queued cleanup paths: one exists and is removed, the other never existed; both rows are
  // cleared.
  sql().execute("INSERT INTO staging_cleanup(path, created_at) VALUES(?, 1), (?, 2)",
                {B::text(committed.string()), B::text((dir_.path() / "gone").string())});

  store().staging().prepareForMount("drv_a");

  EXPECT_EQ(uploadState(ops(a.id)[0].id), "staged");
  EXPECT_EQ(uploadState(ops(b.id)[0].id), "uploading");
  EXPECT_EQ(uploadState(ops(c.id)[0].id), "open");
  EXPECT_TRUE(fs::exists(openPath));
  EXPECT_TRUE(fs::exists(uploadingPath));
  EXPECT_TRUE(fs::exists(linked));
  EXPECT_TRUE(fs::exists(hidden));
  EXPECT_TRUE(fs::exists(stagingFolder() / "sub"));
  EXPECT_FALSE(fs::exists(orphan));
  EXPECT_FALSE(fs::exists(committed));
  EXPECT_EQ(count("SELECT COUNT(*) FROM staging_cleanup"), 0);
}

// A new file's staging file is made without a sync of its folder, so a power
// cut may lose it with the create kept; it never held acknowledged bytes, so
// the mount makes it again, empty. A lost edit's copy is not made up.
TEST_F(ReplicaCleanup, MountMakesAgainTheEmptyFileOfACreateAPowerCutLost) {
  // This path is never created on disk, as if a power cut had lost the file of the create.
  const fs::path lost = stagingFolder() / (makeUUIDString() + ".whole");
  const StorageNode created = store().nodes().createItem("drv_a", std::nullopt, "new.txt",
                                                         StorageNodeKind::file, lost.string());
  const fs::path kept = newWholeFile("kept bytes");
  store().nodes().createItem("drv_a", std::nullopt, "kept.txt", StorageNodeKind::file,
                             kept.string());
  StorageNode edited = makeNode("fil_e", "e.txt");
  const std::string editPath = stagedEdit(edited);
  // The edit's copy is removed so the mount can be checked not to make it again.
  fs::remove(editPath);
  // A lost create on drv_b is not made again by a mount of drv_a.
  const fs::path otherDrive = stagingFolder("drv_b") / (makeUUIDString() + ".whole");
  fs::create_directories(otherDrive.parent_path());
  store().nodes().createItem("drv_b", std::nullopt, "b.txt", StorageNodeKind::file,
                             otherDrive.string());

  store().staging().prepareForMount("drv_a");

  ASSERT_TRUE(fs::exists(lost));
  EXPECT_EQ(fs::file_size(lost), 0U);
  // The file made again allows only the owner to read and write it.
  EXPECT_EQ(fs::status(lost).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(readFile(kept), "kept bytes");
  EXPECT_FALSE(fs::exists(editPath));
  EXPECT_FALSE(fs::exists(otherDrive));
  EXPECT_EQ(ops(created.id).size(), 1U);
}

TEST_F(ReplicaCleanup, UnsentNamesAreFreeBoundedAndStayInTheFolder) {
  const fs::path folder = dir_.path() / "Unsent Changes";
  fs::create_directories(folder);
  writeFile(folder / "Report.final.pdf", "");
  writeFile(folder / "notes (incomplete)", "");
  // 252 bytes of 'a' plus two 2-byte characters makes 256 bytes, over the 255-byte limit a file
  // name must fit.
  const std::string longBase = std::string(252, 'a') + "\xC3\xA9\xC3\xA9";  // 256 bytes
  struct Case {
    std::string name;
    bool incomplete;
    std::string expected;
  };
  // "Report.final.pdf" already exists, so " (2)" goes before the last extension. "notes
  // (incomplete)" exists, so the next is "incomplete 2". '/', NUL, "." and ".." are replaced with
  // '_'. The empty name becomes "_". A long base loses its two multi-byte characters and one 'a'
  // to fit 251 + ".txt" = 255 bytes. A long extension is cut so "x." + 253 'e' is 255 bytes.
  const Case cases[] = {
      {"Report.final.pdf", false, "Report.final (2).pdf"},
      {".profile", true, ".profile (incomplete)"},
      {"notes", true, "notes (incomplete 2)"},
      {"plain", false, "plain"},
      {longBase + ".txt", false, std::string(251, 'a') + ".txt"},
      {"a/b", false, "a_b"},
      {std::string("x\0y.txt", 7), false, "x_y.txt"},
      {".", false, "_"},
      {"..", true, "__ (incomplete)"},
      {"../../etc/passwd", false, ".._.._etc_passwd"},
      {"", false, "_"},
      {"x." + std::string(300, 'e'), false, "x." + std::string(253, 'e')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    fs::path url =
        ReplicaStaging::unsentChangeURL(c.name,
                                        c.incomplete ? ReplicaStaging::Completeness::incomplete
                                                     : ReplicaStaging::Completeness::complete,
                                        folder);
    EXPECT_EQ(url.parent_path(), folder);
    EXPECT_EQ(url.filename().string(), c.expected);
    EXPECT_LE(url.filename().string().size(), 255u);
  }
  // A multi-byte character at the cut is dropped whole.
  fs::path cut = ReplicaStaging::unsentChangeURL(std::string(250, 'a') + "\xC3\xA9\xC3\xA9.txt",
                                                 ReplicaStaging::Completeness::complete, folder);
  EXPECT_EQ(cut.filename().string(), std::string(250, 'a') + ".txt");
}

TEST_F(ReplicaCleanup, KeptChangesAreNamedIncompleteOnlyWhenBytesAreMissing) {
  struct Case {
    const char* name;
    std::vector<ByteRange> dirty;
    bool incomplete;
  };
  // Ten bytes are written. Marking only 2..4 dirty leaves bytes with no source, so the copy is
  // named incomplete; 0..10 covers the whole file.
  const Case cases[] = {
      {"partly written", {{2, 4}}, true},
      {"fully written", {{0, 10}}, false},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StorageNode n = makeNode("fil_" + std::to_string(i++), std::string(c.name) + ".txt");
    const std::string path = stagedEdit(n);
    writeAt(path, 0, "0123456789");
    for (ByteRange r : c.dirty) store().staging().markDirty(n.id, r);
    const std::string op = keepFirst(n.id);
    const std::string expected =
        std::string(c.name) + (c.incomplete ? " (incomplete)" : "") + ".txt";
    EXPECT_EQ(readFile(store().staging().unsentRoot() / expected), "0123456789");
    EXPECT_FALSE(fs::exists(path));
    // One activity row records the kept name, the node's own name as detail and the 10-byte size.
    EXPECT_EQ(count("SELECT COUNT(*) FROM activity WHERE kind = 'unsent' AND name = ? AND "
                    "detail = ? AND size_bytes = 10",
                    {B::text(expected), B::text(n.name)}),
              1);
    // The diagnostic's fields record whether the kept copy was incomplete.
    EXPECT_EQ(count("SELECT COUNT(*) FROM diagnostic WHERE CAST(fields AS TEXT) LIKE ?",
                    {B::text(std::string("%\"incomplete\":\"") + (c.incomplete ? "true" : "false") +
                             "\"%")}),
              1);
    // The operation stays; its caller decides.
    EXPECT_EQ(ops(n.id).size(), 1u);
  }
  // A new file has no overlay: never incomplete.
  StorageNode created = store().nodes().createItem(
      "drv_a", std::nullopt, "new.txt", StorageNodeKind::file, newWholeFile("abc").string());
  // A created file's staging file is whole, so its copy keeps the plain name.
  keepFirst(created.id);
  EXPECT_EQ(readFile(store().staging().unsentRoot() / "new.txt"), "abc");
}

TEST_F(ReplicaCleanup, SourceReaderCompletesAKeptEdit) {
  std::vector<ByteRange> asked;
  // The reader returns slices of "SOURCEBYTES" and records each range it was asked for.
  store().staging().setSourceContentReader(
      [&](const std::string& version, std::int64_t offset, std::int64_t length) {
        EXPECT_EQ(version, "ver_fil_a");
        asked.push_back({offset, offset + length});
        return std::string("SOURCEBYTES")
            .substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
      });
  StorageNode n = makeNode("fil_a", "a.txt");
  const std::string path = stagedEdit(n);
  writeAt(path, 2, "ur");
  store().staging().markDirty(n.id, {2, 4});
  keepFirst(n.id);
  // Dirty 2..4 of a 10-byte file leaves the gaps 0..2 and 4..10 to read, giving "SO" + "ur" +
  // "CEBYTE".
  EXPECT_EQ(asked, (std::vector<ByteRange>{{0, 2}, {4, 10}}));
  EXPECT_EQ(readFile(store().staging().unsentRoot() / "a.txt"), "SOurCEBYTE");

  // A reader that fails leaves the edit's own bytes and the name says so.
  store().staging().setSourceContentReader(
      [](const std::string&, std::int64_t, std::int64_t) -> std::string {
        // When the reader throws, the gaps stay as the zero bytes of the staging file, and the
        // name says incomplete.
        throw PosixError(ENETDOWN);
      });
  StorageNode m = makeNode("fil_b", "b.txt");
  const std::string other = stagedEdit(m);
  writeAt(other, 2, "ur");
  store().staging().markDirty(m.id, {2, 4});
  keepFirst(m.id);
  EXPECT_EQ(readFile(store().staging().unsentRoot() / "b (incomplete).txt"),
            std::string("\0\0ur", 4) + std::string(6, '\0'));
}

TEST_F(ReplicaCleanup, NothingToKeepMovesNothingAndRecordsNothing) {
  StorageNode n = makeNode("fil_a", "a.txt");
  seed(n);
  store().nodes().renameOrMove(n.id, std::nullopt, "b.txt");
  // A rename has no staged content, and the edit below has lost its file, so neither has anything
  // to keep.
  const std::string rename = ops(n.id)[0].id;
  StorageNode m = makeNode("fil_b", "c.txt");
  const std::string path = stagedEdit(m);
  fs::remove(path);
  store().connection().transaction([&] {
    EXPECT_FALSE(store().staging().moveToUnsentChanges(rename, "drv_a", n.id));
    EXPECT_FALSE(store().staging().moveToUnsentChanges(ops(m.id)[0].id, "drv_a", m.id));
  });
  EXPECT_EQ(count("SELECT COUNT(*) FROM activity WHERE kind = 'unsent'"), 0);
  // Not even the unsent folder is made when nothing is kept.
  EXPECT_FALSE(fs::exists(store().staging().unsentRoot()));
}

TEST_F(ReplicaCleanup, AServiceNameNeverEscapesUnsentChanges) {
  // A service name with "../" parts must become one name inside the unsent folder, here
  // ".._.._escape".
  StorageNode n = makeNode("fil_a", "../../escape");
  const std::string path = stagedEdit(n);
  writeAt(path, 0, "0123456789");
  store().staging().markDirty(n.id, {0, 10});
  store().staging().markUploadReady(n.id);
  store().staging().keepUnsentChange(
      store().queue().dueOperations("drv_a", Date::now().adding(10)).at(0));
  EXPECT_EQ(unsentNames(), std::vector<std::string>{".._.._escape"});
  EXPECT_FALSE(fs::exists(dir_.path().parent_path() / "escape"));
}

// A reference list cut short by a database failure would make referenced
// staging files look orphaned; the scan must remove nothing then.
TEST_F(ReplicaCleanup, AFailureWhileReadingReferencesRemovesNothing) {
  std::vector<std::string> paths;
  // Thirty edits make the reference list long enough for budgets 20 steps apart to cut it at many
  // points.
  for (int i = 0; i < 30; ++i) {
    paths.push_back(stagedEdit(makeNode("fil_" + std::to_string(i), std::to_string(i) + ".txt")));
  }
  int failures = 0;
  for (int budget = 0; budget < 3000; budget += 20) {
    failStepsAfter(budget);
    try {
      // Under the same armed failure, the removal that follows must treat an incomplete reference
      // list as a reason to remove nothing.
      store().staging().referencedStagingPaths();
    } catch (const SQLiteError&) {
      ++failures;
    }
    store().staging().removeOrphanedStagingFiles("drv_a");
    stopFailingSteps();
    for (const std::string& path : paths) ASSERT_TRUE(fs::exists(path)) << budget;
  }
  // More than two budgets actually reached a failing step during the reference read.
  EXPECT_GT(failures, 2);
}

TEST_F(ReplicaCleanup, AKeptChangeThatCannotMoveFailsAndStaysWhereItWas) {
  StorageNode n = makeNode("fil_a", "a.txt");
  const std::string path = stagedEdit(n);
  store().staging().markUploadReady(n.id);
  // A regular file where the unsent folder belongs makes the move fail with a positive POSIX code.
  writeFile(store().staging().unsentRoot(), "a file where the folder belongs");
  PendingOperation op = store().queue().dueOperations("drv_a", Date::now().adding(10)).at(0);
  EXPECT_GT(testing_support::posixCodeOf([&] { store().staging().keepUnsentChange(op); }), 0);
  // After the failed move the staging file is still in place and no unsent activity was recorded.
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(count("SELECT COUNT(*) FROM activity WHERE kind = 'unsent'"), 0);
}

}  // namespace
}  // namespace varnel
