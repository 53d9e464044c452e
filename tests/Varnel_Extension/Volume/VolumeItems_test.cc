/*
 * Tests the volume's item operations through the VolumeFixture helpers. These cover name
 * validation, lookup by canonically equivalent names, directory enumeration with cookies and
 * verifiers, attribute building, content generations, reclaiming items and refusing a revoked
 * Drive. ItemsTest seeds a small tree into the replica before each test. `lookup`, `enumerate` and
 * `getAttributes` report failures as POSIX codes in their results, while `validateName` throws
 * PosixError. Most cases are tables run under SCOPED_TRACE, so a failure names its row.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>

#include "Shared/Base/Logger.h"
#include "Shared/Process/ItemIdentifier.h"
#include "platform/fskit/FSReplyWaiter.h"
#include "tests/Varnel_Extension/Volume/VolumeTestSupport.h"

namespace varnel::volume_test {
namespace {

using Names = std::vector<std::string>;

// Strict validation also refuses `.`, `..`, any slash and names over 255 bytes. Lenient validation
// refuses only bad UTF-8, empty names and NUL. Of 300 slashes, strict reports the length
// (ENAMETOOLONG) rather than the slash.
TEST(ValidateNameTest, Table) {
  struct Case {
    const char* name;
    std::string bytes;
    int strictError;
    int lenientError;
  } cases[] = {
      {"plain", "report.txt", 0, 0},
      {"not UTF-8", std::string("a\xff", 2), EILSEQ, EILSEQ},
      {"empty", "", EINVAL, EINVAL},
      {"NUL", std::string("a\0b", 3), EINVAL, EINVAL},
      {"dot", ".", EINVAL, 0},
      {"dot dot", "..", EINVAL, 0},
      {"slash", "a/b", EINVAL, 0},
      {"255 bytes", std::string(255, 'a'), 0, 0},
      {"256 bytes", std::string(256, 'a'), ENAMETOOLONG, 0},
      {"over-long slashes", std::string(300, '/'), ENAMETOOLONG, 0},
  };
  // Yields 0 when validation passes, after checking the returned bytes equal the input; otherwise
  // yields the thrown POSIX code.
  const auto errorOf = [](const std::string& bytes, bool strict) {
    try {
      EXPECT_EQ(validateName(FSFileName(bytes), strict), bytes);
      return 0;
    } catch (const PosixError& e) {
      return e.posixCode();
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errorOf(c.bytes, true), c.strictError);
    EXPECT_EQ(errorOf(c.bytes, false), c.lenientError);
  }
}

class ItemsTest : public VolumeFixture {
 protected:
  // The tree is: root holds Docs and Empty; Docs holds Sub, a 5000-byte report.txt and a name
  // spelled with a precomposed é.
  void SetUp() override {
    VolumeFixture::SetUp();
    seed(makeFolder("fld_docs", "Docs"));
    seed(makeFolder("fld_sub", "Sub", "fld_docs"));
    seed(makeNode("fil_report", "report.txt", "fld_docs", StorageNodeKind::file, 5000));
    seed(makeNode("fil_cafe", "caf\xc3\xa9.txt", "fld_docs"));  // precomposed é
    seed(makeFolder("fld_empty", "Empty"));
  }
  std::shared_ptr<VolumeItem> root() { return access().rootItem(); }
};

TEST_F(ItemsTest, LookupComparesByCanonicalEquivalenceAndCase) {
  // Comparison is by canonical equivalence but keeps case, so `docs` below is not found.
  auto docs = lookup(root(), "Docs");
  ASSERT_EQ(docs.error, 0);
  EXPECT_EQ(docs.item->storedNodeId(), "fld_docs");
  EXPECT_EQ(access().registeredItem("fld_docs"), docs.item);
  EXPECT_EQ(lookup(root(), "Docs").item, docs.item) << "one item per node";

  // The decomposed spelling finds the node stored precomposed, and the reply carries the stored
  // spelling.
  auto decomposed = lookup(docs.item, "cafe\xcc\x81.txt");  // e + combining acute
  ASSERT_EQ(decomposed.error, 0);
  EXPECT_EQ(decomposed.item->storedNodeId(), "fil_cafe");
  EXPECT_EQ(decomposed.name, "caf\xc3\xa9.txt") << "the stored form is replied";

  EXPECT_EQ(lookup(root(), "docs").error, ENOENT);
  EXPECT_EQ(lookup(root(), "missing").error, ENOENT);
  // Validation runs strictly here: a slash or 256 bytes fails before any folder is read, and a
  // null parent gives ENOTDIR.
  EXPECT_EQ(lookup(root(), "a/b").error, EINVAL);
  EXPECT_EQ(lookup(root(), std::string(256, 'a')).error, ENAMETOOLONG);
  EXPECT_EQ(lookup(nullptr, "Docs").error, ENOTDIR);

  // A seeded node with this name is never served by lookup.
  seed(makeNode("fil_marker", ".tw-finder-refresh-123"));
  EXPECT_EQ(lookup(root(), ".tw-finder-refresh-123").error, ENOENT);
}

// The service may hold both spellings of one name in a folder: each name is
// its own file, and a spelling the folder does not hold finds the first
// equivalent one.
TEST_F(ItemsTest, TheExactNameWinsOverACanonicallyEquivalentOne) {
  const std::string composed = "caf\xc3\xa9";     // é
  const std::string decomposed = "cafe\xcc\x81";  // e + combining acute
  const std::string kelvin = "\xe2\x84\xaa";      // KELVIN SIGN, canonically "K"
  seed(makeFolder("fld_both", "Both"));
  seed(makeNode("fil_nfd", decomposed, "fld_both"));
  seed(makeNode("fil_nfc", composed, "fld_both"));
  seed(makeNode("fil_kelvin", kelvin, "fld_both"));
  seed(makeNode("fil_ascii", "plain", "fld_both"));
  auto both = lookup(root(), "Both").item;
  ASSERT_NE(both, nullptr);

  struct Case {
    const char* label;
    std::string name;
    std::string node;
    std::string replied;
  } cases[] = {
      {"composed", composed, "fil_nfc", composed},
      {"decomposed", decomposed, "fil_nfd", decomposed},
      {"ASCII name with a non-ASCII spelling", "K", "fil_kelvin", kelvin},
      {"exact ASCII", "plain", "fil_ascii", "plain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // An exact spelling wins when the folder holds it. `K` has no exact match, so it falls to the
    // Kelvin sign, its canonical equivalent, while `k` differs in case and fails.
    auto found = lookup(both, c.name);
    ASSERT_EQ(found.error, 0);
    EXPECT_EQ(found.item->storedNodeId(), c.node);
    EXPECT_EQ(found.name, c.replied);
  }
  EXPECT_NE(lookup(both, composed).item, lookup(both, decomposed).item);
  EXPECT_EQ(lookup(both, "k").error, ENOENT);
  EXPECT_EQ(lookup(both, "missing").error, ENOENT);

  // With one spelling gone, the other is found by either.
  access().store().nodes().removeNode("fil_nfd");
  EXPECT_EQ(lookup(both, decomposed).item->storedNodeId(), "fil_nfc");
}

TEST_F(ItemsTest, ServiceNamesThatAreNoPathComponentAreNeverServed) {
  std::vector<std::string> logged;
  // Captures log lines so the skipped names can be counted at the end.
  Logger::setSinkForTesting([&](LogLevel, const std::string& line) { logged.push_back(line); });
  seed(makeNode("fil_slash", "a/b", "fld_empty"));
  seed(makeNode("fil_dot", ".", "fld_empty"));
  seed(makeNode("fil_dotdot", "..", "fld_empty"));
  seed(makeNode("fil_ok", "ok.txt", "fld_empty"));
  // Longer than a path component may be: listed, every access would fail.
  seed(makeNode("fil_long", std::string(256, 'x'), "fld_empty"));
  const std::string longest(255, 'y');
  seed(makeNode("fil_longest", longest, "fld_empty"));
  auto empty = lookup(root(), "Empty").item;
  ASSERT_NE(empty, nullptr);

  auto packer = std::make_shared<TestPacker>();
  auto [verifier, error] = enumerate(empty, 0, 0, false, packer);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(packer->names(), (Names{".", "..", "ok.txt", longest}));
  // Cookies stay positions in the full listing.
  EXPECT_EQ(packer->entries.back().nextCookie, 8u);

  auto withAttributes = std::make_shared<TestPacker>();
  // With attributes requested, the dot entries are left out, and the skipped names stay skipped.
  EXPECT_EQ(enumerate(empty, 0, 0, true, withAttributes).second, 0);
  EXPECT_EQ(withAttributes->names(), (Names{"ok.txt", longest}));
  EXPECT_EQ(lookup(empty, longest).error, 0);

  // "." and ".." are refused as names before the replica is asked.
  EXPECT_EQ(lookup(empty, ".").error, EINVAL);
  EXPECT_EQ(lookup(empty, "..").error, EINVAL);
  Logger::setSinkForTesting(nullptr);
  // The slash, dot, dot-dot and over-long names each log a skip, at least four lines in all.
  EXPECT_GE(std::count_if(logged.begin(), logged.end(),
                          [](const std::string& l) {
                            return l.find("unservable_name_skipped") != std::string::npos;
                          }),
            4);
}

TEST_F(ItemsTest, EnumerationListsDotsOnlyWithoutAttributes) {
  auto empty = lookup(root(), "Empty").item;
  auto plain = std::make_shared<TestPacker>();
  auto [verifier, error] = enumerate(empty, 0, 0, false, plain);
  EXPECT_EQ(error, 0);
  EXPECT_NE(verifier, 0u);
  ASSERT_EQ(plain->names(), (Names{".", ".."}));
  // `.` carries the folder's own identifier and `..` its parent's, here the root.
  EXPECT_EQ(plain->entries[0].id, itemIdentifier("fld_empty"));
  EXPECT_EQ(plain->entries[1].id, kRootItemIdentifier);

  auto attributed = std::make_shared<TestPacker>();
  auto [sameVerifier, error2] = enumerate(empty, 0, 0, true, attributed);
  EXPECT_EQ(error2, 0);
  // The verifier is the same whether or not attributes are packed, so either kind of listing can
  // resume the other's.
  EXPECT_EQ(sameVerifier, verifier);
  EXPECT_TRUE(attributed->entries.empty());

  // Resuming at the end packs nothing; beyond it is an error.
  EXPECT_EQ(enumerate(empty, 2, verifier, false, std::make_shared<TestPacker>()).second, 0);
  EXPECT_EQ(enumerate(empty, 3, verifier, false, std::make_shared<TestPacker>()).second, EINVAL);

  // ".." of the root is the root.
  auto rootListing = std::make_shared<TestPacker>();
  EXPECT_EQ(enumerate(root(), 0, 0, false, rootListing).second, 0);
  EXPECT_EQ(rootListing->entries[0].id, kRootItemIdentifier);
  EXPECT_EQ(rootListing->entries[1].id, kRootItemIdentifier);
  // A null directory is not a folder and gives ENOTDIR.
  EXPECT_EQ(enumerate(nullptr, 0, 0, false, rootListing).second, ENOTDIR);
}

TEST_F(ItemsTest, EnumerationPagesWithCookiesAndFailsStaleAfterAChange) {
  for (int i = 0; i < 25; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%02d", i);
    seed(makeNode(std::string("fil_") + name, name, "fld_empty"));
  }
  auto empty = lookup(root(), "Empty").item;
  Names all;
  FSDirectoryCookie cookie = 0;
  FSDirectoryVerifier verifier = 0;
  for (int page = 0; page < 20; ++page) {
    // Each packer takes at most four entries, so 27 entries (25 files and 2 dots) need seven
    // pages. The 20-page bound only stops the loop if paging never ends.
    auto packer = std::make_shared<TestPacker>(4);
    auto [next, error] = enumerate(empty, cookie, verifier, false, packer);
    ASSERT_EQ(error, 0);
    verifier = next;
    if (packer->entries.empty()) break;
    for (auto& e : packer->entries) all.push_back(e.name);
    cookie = packer->entries.back().nextCookie;
  }
  ASSERT_EQ(all.size(), 27u);
  EXPECT_EQ(all[2], "f00");
  EXPECT_EQ(all.back(), "f24");

  // Any change of a child between pages fails the next page.
  StorageNode changed = makeNode("fil_f03", "f03", "fld_empty", StorageNodeKind::file, 11);
  // A higher metadata version counts as a change. The old verifier then no longer matches, so the
  // page fails with ESTALE, nothing is packed, and a fresh verifier is returned.
  changed.metadataVersion = 2;
  seed(changed);
  auto packer = std::make_shared<TestPacker>();
  auto [fresh, error] = enumerate(empty, 4, verifier, false, packer);
  EXPECT_EQ(error, ESTALE);
  EXPECT_NE(fresh, verifier);
  EXPECT_TRUE(packer->entries.empty());
}

TEST_F(ItemsTest, AttributesOfNodesRootAndMarker) {
  auto docs = lookup(root(), "Docs").item;
  auto report = lookup(docs, "report.txt").item;
  auto [attributes, error] = getAttributes(report);
  ASSERT_EQ(error, 0);
  EXPECT_EQ(attributes->type, FSItemType::file);
  EXPECT_EQ(attributes->mode, 0600u);
  EXPECT_EQ(attributes->size, 5000u);
  // Allocation rounds the size up to whole 4096-byte blocks: 5000 bytes take two blocks, so 8192.
  EXPECT_EQ(attributes->allocSize, 8192u);
  EXPECT_EQ(attributes->fileID, itemIdentifier("fil_report"));
  EXPECT_EQ(attributes->parentID, itemIdentifier("fld_docs"));
  EXPECT_EQ(attributes->uid, ::getuid());
  EXPECT_EQ(attributes->linkCount, 1u);
  EXPECT_EQ(attributes->modifyTime.tv_sec, 2000);
  EXPECT_EQ(attributes->modifyTime.tv_nsec, 0);
  EXPECT_EQ(attributes->birthTime.tv_sec, 1000);

  auto [rootAttributes, rootError] = getAttributes(root());
  ASSERT_EQ(rootError, 0);
  // The root reports identifier 2 with parent 1, and the refresh marker below reports the root, 2,
  // as its parent.
  EXPECT_EQ(rootAttributes->fileID, 2u);
  EXPECT_EQ(rootAttributes->parentID, 1u);
  EXPECT_EQ(rootAttributes->mode, 0700u);

  auto marker = std::make_shared<VolumeItem>(std::string(kFinderRefreshMarkerNodeId));
  auto [markerAttributes, markerError] = getAttributes(marker);
  ASSERT_EQ(markerError, 0);
  EXPECT_EQ(markerAttributes->parentID, 2u);
  EXPECT_EQ(markerAttributes->mode, 0600u);
  EXPECT_EQ(markerAttributes->fileID, itemIdentifier(kFinderRefreshMarkerNodeId));

  // Attributes of a null item are refused with EINVAL.
  EXPECT_EQ(getAttributes(nullptr).second, EINVAL);

  // A node deleted after lookup is gone.
  StorageNode gone = makeNode("fil_report", "report.txt", "fld_docs");
  // A newer version marked deleted makes an item already looked up answer ENOENT.
  gone.metadataVersion = 2;
  gone.deleted = true;
  seed(gone);
  EXPECT_EQ(getAttributes(report).second, ENOENT);
}

TEST_F(ItemsTest, ModesFollowTheStoredPermission) {
  // With view permission, folders and the root lose write bits (0500) and files become 0400. The
  // permission is read on each call, so granting edit restores 0700 and 0600.
  makeVolume(driveDescriptor(DrivePermission::view));
  auto docs = lookup(root(), "Docs").item;
  auto report = lookup(docs, "report.txt").item;
  EXPECT_EQ(getAttributes(docs).first->mode, 0500u);
  EXPECT_EQ(getAttributes(report).first->mode, 0400u);
  EXPECT_EQ(getAttributes(root()).first->mode, 0500u);
  seeder().health().setPermission(kDrive, DrivePermission::edit);
  EXPECT_EQ(getAttributes(docs).first->mode, 0700u);
  EXPECT_EQ(getAttributes(report).first->mode, 0600u);
}

TEST_F(ItemsTest, AStagedFileShowsItsOwnLength) {
  seeder().health().setPermission(kDrive, DrivePermission::edit);
  struct Case {
    const char* id;
    std::int64_t length;
    std::uint64_t allocated;
  } cases[] = {
      {"fil_s1", 1, 4096}, {"fil_s4096", 4096, 4096}, {"fil_s0", 0, 0}, {"fil_s4097", 4097, 8192}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // The stored size of 999999 is never shown: the staged copy's length decides size, and
    // allocation rounds to 4096 (1 to 4096, 4097 to 8192, 0 to 0).
    seed(makeNode(c.id, c.id, std::nullopt, StorageNodeKind::file, 999'999));
    const auto path = access().stagingRoot() / (std::string(c.id) + ".whole");
    std::ofstream(path) << std::string(static_cast<std::size_t>(c.length), 'z');
    seeder().staging().beginWrite(c.id, path.string(), "ver_" + std::string(c.id), 999'999);
    auto [attributes, error] = getAttributes(itemFor(c.id));
    ASSERT_EQ(error, 0);
    EXPECT_EQ(attributes->size, static_cast<std::uint64_t>(c.length));
    EXPECT_EQ(attributes->allocSize, c.allocated);
  }
}

// The kernel keeps a file's cached pages while its content generation
// stays the same: it must follow the contents, and only them.
TEST_F(ItemsTest, TheContentGenerationFollowsTheContentsOnly) {
  seeder().health().setPermission(kDrive, DrivePermission::edit);
  // Seeds the node as given, then reads the generation the volume reports for it, or 0 if
  // attributes fail.
  const auto generation = [&](const StorageNode& n) {
    seed(n);
    auto [attributes, error] = getAttributes(itemFor(n.id));
    EXPECT_EQ(error, 0);
    return attributes ? attributes->contentGeneration : 0;
  };
  const StorageNode original = makeNode("fil_g", "g.bin", std::nullopt, StorageNodeKind::file, 100);
  const std::uint64_t first = generation(original);
  EXPECT_NE(first, 0u);

  StorageNode renamed = original;
  renamed.name = "moved.bin";
  renamed.parentId = "fld_docs";
  renamed.updatedAt = Date::fromSecondsSince1970(9000);
  renamed.metadataVersion = 7;
  EXPECT_EQ(generation(renamed), first) << "metadata alone does not change the contents";

  StorageNode newVersion = original;
  newVersion.contentVersionId = "ver_other";
  EXPECT_NE(generation(newVersion), first);
  StorageNode resized = original;
  resized.sizeBytes = 101;
  EXPECT_NE(generation(resized), first);
  const std::uint64_t back = generation(original);
  // Returning to the first contents still moves the generation forward, and reading again keeps
  // it.
  EXPECT_NE(back, first) << "contents that come back never get an earlier generation again";
  EXPECT_EQ(generation(original), back);

  const auto path = access().stagingRoot() / "fil_g.whole";
  std::ofstream(path) << std::string(100, 'z');
  seeder().staging().beginWrite("fil_g", path.string(), "ver_fil_g", 100);
  // Staging switches reads to the staged copy and gives a new generation. Appending to that copy
  // afterwards keeps it.
  const std::uint64_t staged = generation(original);
  EXPECT_NE(staged, first) << "reads now come from the staged copy";
  std::ofstream(path, std::ios::app) << "more";
  EXPECT_EQ(generation(original), staged) << "writes go through the kernel's own pages";

  auto [folder, error] = getAttributes(itemFor("fld_docs"));
  ASSERT_EQ(error, 0);
  // Folders report no content generation.
  EXPECT_EQ(folder->contentGeneration, 0u);
}

// An edit the sync engine undoes (here turned into a conflict copy) puts the
// file back to contents that hash as they did before the edit, while the
// kernel may hold the edit's bytes in pages it cached under that earlier
// generation without ever having asked in between: the file gets a new
// generation, and the kernel edge is told to drop its pages.
TEST_F(ItemsTest, AnEditTheEngineUndoesGivesANewGenerationAndDropsTheCachedPages) {
  seeder().health().setPermission(kDrive, DrivePermission::edit);
  // Mounts the volume and waits up to thirty seconds for its reply before installing the
  // contents-changed handler.
  FSReplyWaiter<FSError> mounted;
  volume().mount({}, mounted.handler());
  auto values = mounted.wait(std::chrono::steady_clock::now() + std::chrono::seconds(30));
  ASSERT_TRUE(values);
  ASSERT_EQ(std::get<0>(*values).code(), 0);
  std::vector<std::shared_ptr<FSItem>> dropped;
  volume().setContentsChangedHandler(
      [&](const std::shared_ptr<FSItem>& item) { dropped.push_back(item); });

  seed(makeNode("fil_u", "u.bin", std::nullopt, StorageNodeKind::file, 10));
  const auto item = itemFor("fil_u");
  const std::uint64_t before = getAttributes(item).first->contentGeneration;
  // The engine shares the volume's own replica.
  ReplicaStore& store = access().store();
  const auto path = access().stagingRoot() / "fil_u.whole";
  std::ofstream(path) << "0123456789";
  store.staging().beginWrite("fil_u", path.string(), "ver_fil_u", 10);
  store.staging().markUploadReady("fil_u");
  std::optional<PendingOperation> edit;
  // Picks the queued upload for `fil_u` among the operations due within the next minute.
  for (const PendingOperation& op : store.queue().dueOperations(kDrive, Date::now().adding(60))) {
    if (op.nodeId == "fil_u") edit = op;
  }
  ASSERT_TRUE(edit);
  EXPECT_EQ(store.queue().reconcileConflict(*edit),
            "preserved the staged replacement as a sibling conflict copy");

  // Reconciling the conflict calls the handler exactly once, with the very item the kernel holds,
  // and moves its generation to a new, stable value.
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0], item);
  const std::uint64_t after = getAttributes(item).first->contentGeneration;
  EXPECT_NE(after, before);
  EXPECT_EQ(getAttributes(item).first->contentGeneration, after);
  volume().setContentsChangedHandler({});
}

TEST_F(ItemsTest, ReclaimKeepsANewerItemRegistered) {
  auto older = itemFor("fil_report");
  {
    // The stored identifier is changed under the volume's item lock, as the map's own changes are.
    MutexLock lock(access().itemLock());
    older->setStoredNodeId("fil_other");  // as a replacement would leave it
  }
  auto newer = itemFor("fil_other");
  ASSERT_NE(newer, older);
  // Reclaiming `older` succeeds but leaves `newer` registered, since `older` is not the item under
  // its stored identifier; the error handler fails the test if called.
  volume().reclaimItem(
      older, FSVolumeReply([](FSError e) { EXPECT_EQ(e.code(), 0); }, [](int) { FAIL(); }));
  EXPECT_EQ(access().registeredItem("fil_other"), newer);
  volume().reclaimItem(newer, FSVolumeReply([](FSError) {}, [](int) {}));
  EXPECT_EQ(access().registeredItem("fil_other"), nullptr);
  volume().reclaimItem(
      root(), FSVolumeReply([](FSError e) { EXPECT_EQ(e.code(), 0); }, [](int) { FAIL(); }));
}

TEST_F(ItemsTest, ARevokedDriveRefusesItemOperations) {
  auto docs = lookup(root(), "Docs").item;
  // Marking the Drive revoked makes attributes, lookup and enumeration all answer EACCES.
  // Enumeration also hands back the verifier it was given (7).
  seeder().queue().markDriveRevoked(kDrive, kOrganization);
  EXPECT_EQ(getAttributes(docs).second, EACCES);
  EXPECT_EQ(lookup(root(), "Docs").error, EACCES);
  EXPECT_EQ(enumerate(root(), 0, 7, false, std::make_shared<TestPacker>()),
            (std::pair<FSDirectoryVerifier, int>{7, EACCES}));
}

// A lookup that found the Drive not revoked is not asked again until a
// metadata change commits in this process; every way one may come must end
// that, and a Drive revoked is asked again each time.
TEST_F(ItemsTest, ARevocationIsSeenHoweverItIsWritten) {
  // Revocation is read from this metadata key.
  const std::string key = "revoked:" + kDrive;
  // `other` stands for another connection of this process, `own` is the
  // volume's.
  struct Case {
    const char* name;
    std::function<void(ReplicaStore& other, ReplicaConnection& own)> revoke;
  };
  const Case cases[] = {
      {"a plain statement on another connection",
       [key](ReplicaStore& other, ReplicaConnection&) {
         other.connection().execute("UPDATE metadata SET value = '1' WHERE key = ?",
                                    {ReplicaBinding::text(key)});
       }},
      {"a plain statement on the volume's own connection, inside a transaction",
       [key](ReplicaStore&, ReplicaConnection& own) {
         own.transaction([&] {
           own.execute(
               "UPDATE node SET metadata_version = metadata_version + 1 WHERE id = 'fld_sub'");
           own.execute(
               "INSERT INTO metadata(key, value) VALUES(?, '1') "
               "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
               {ReplicaBinding::text(key)});
         });
       }},
      // Last: it also takes the Drive's rows away.
      {"the sync engine's mark, on another connection",
       [](ReplicaStore& other, ReplicaConnection&) {
         other.queue().markDriveRevoked(kDrive, kOrganization);
       }},
  };
  auto docs = lookup(root(), "Docs").item;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with the Drive recorded as not revoked, so the first lookup succeeds and is
    // remembered.
    seeder().connection().setMetadataValue(key, "0");  // as the host records a listed Drive
    ASSERT_EQ(lookup(root(), "Docs").error, 0);
    // A commit that leaves the metadata alone keeps what the lookup found.
    seeder().connection().execute("UPDATE node SET metadata_version = 7 WHERE id = 'fld_sub'");
    ASSERT_EQ(lookup(root(), "Docs").error, 0);
    c.revoke(seeder(), access().store().connection());
    EXPECT_EQ(lookup(root(), "Docs").error, EACCES);
    EXPECT_EQ(lookup(docs, "report.txt").error, EACCES);
  }
  seeder().connection().setMetadataValue(key, "0");
  // The last case also removed the Drive's rows, so clearing the flag gives ENOENT rather than a
  // remembered EACCES.
  EXPECT_EQ(lookup(root(), "Docs").error, ENOENT) << "a revoked Drive is read again each time";
}

}  // namespace
}  // namespace varnel::volume_test
