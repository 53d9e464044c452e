// The live row of a file shows the content the service holds even while a
// rename, move or removal of it waits, so the mount reads it and the next
// edit starts from it; and a queued edit is rebased only when it was staged
// over the version it would replace, never sent as a change of a newer one.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Shared/Records/ConflictedCopyName.h"
#include "tests/Shared/Replica/StagingTestSupport.h"

namespace varnel {
namespace {

using testing_support::makeFolder;
using testing_support::makeNode;
using B = ReplicaStore::Binding;

// The file every case starts from: version "ver_nod_doc", 10 bytes,
// metadata version 1, at the Drive's root.
const char* const kDoc = "nod_doc";
const char* const kFirst = "ver_nod_doc";

class ReplicaLiveContent : public testing_support::StagingFixture {
 protected:
  void SetUp() override {
    StagingFixture::SetUp();
    seedFile();
  }

  // A replica of its own for each case of a table.
  void freshReplica() {
    store_.reset();
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      std::filesystem::remove_all(entry.path());
    }
    store_ = std::make_unique<ReplicaStore>(dbPath());
    seedFile();
  }

  void seedFile() {
    seed(makeFolder("fol_other", "Other"));
    seed(makeNode(kDoc, "doc.bin"));
  }

  // The node as the service answers a change of it at `version`, holding
  // content `content` of `size` bytes.
  StorageNode served(std::int64_t version, const std::string& content, std::int64_t size,
                     const std::string& name = "doc.bin") {
    StorageNode n = makeNode(kDoc, name);
    n.metadataVersion = version;
    n.contentVersionId = content;
    n.sizeBytes = size;
    n.updatedAt = Date::fromSecondsSince1970(3000);
    return n;
  }

  // The node's operations as the queue holds them, in order.
  std::vector<PendingOperation> queued(const std::string& nodeId = kDoc) {
    std::vector<PendingOperation> found;
    for (PendingOperation& op : store().queue().dueOperations("drv_a", Date::now().adding(1e6))) {
      if (op.nodeId == nodeId) found.push_back(std::move(op));
    }
    return found;
  }

  // A staged edit of the file, ready to send, over `source` (none: whole).
  std::string stageEdit(const std::optional<std::string>& source) {
    const std::string path =
        store().staging().beginWrite(kDoc, newSparseFile(10).string(), source, 10);
    store().staging().markDirty(kDoc, {2, 4});
    store().staging().markUploadReady(kDoc);
    return path;
  }

  StorageNode live() { return *store().nodes().anyNode(kDoc); }
};

// Where a waiting change leaves the file, as the user made it.
struct PlaceChange {
  const char* name;
  std::function<void(ReplicaStore&)> make;
  const char* liveName;
  std::optional<std::string> liveParent;
  bool deleted;
};

const PlaceChange kPlaceChanges[] = {
    {"rename", [](ReplicaStore& s) { s.nodes().renameOrMove(kDoc, std::nullopt, "renamed.bin"); },
     "renamed.bin", std::nullopt, false},
    {"move", [](ReplicaStore& s) { s.nodes().renameOrMove(kDoc, "fol_other", "doc.bin"); },
     "doc.bin", "fol_other", false},
    {"removal", [](ReplicaStore& s) { s.nodes().removeNode(kDoc); }, "doc.bin", std::nullopt, true},
};

TEST_F(ReplicaLiveContent, ACommittedEditBringsItsContentAlongWhileAPlaceChangeWaits) {
  for (const PlaceChange& change : kPlaceChanges) {
    SCOPED_TRACE(change.name);
    freshReplica();
    stageEdit(std::string(kFirst));
    change.make(store());
    const std::vector<PendingOperation> before = queued();
    ASSERT_EQ(before.size(), 2u);

    store().queue().commitOperation(before[0], served(2, "ver_2", 20));

    const StorageNode shown = live();
    EXPECT_EQ(shown.contentVersionId, "ver_2");
    EXPECT_EQ(shown.sizeBytes, 20);
    EXPECT_EQ(shown.metadataVersion, 2);
    EXPECT_EQ(shown.name, change.liveName);
    EXPECT_EQ(shown.parentId, change.liveParent);
    EXPECT_EQ(shown.deleted, change.deleted);
    EXPECT_GE(shown.updatedAt, Date::fromSecondsSince1970(3000));
    // The waiting change goes out as a change of what the edit made.
    const std::vector<PendingOperation> after = queued();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].id, before[1].id);
    EXPECT_EQ(after[0].baseMetadataVersion, 2);
    EXPECT_EQ(after[0].baseContentVersionId, "ver_2");
  }
}

TEST_F(ReplicaLiveContent, ARemoteVersionReachesTheLiveRowOnlyWhilePlaceChangesWait) {
  // What waits for the file when the service reports a new version of it:
  // a place change (or none), then perhaps an edit.
  struct Waiting {
    const char* name;
    const PlaceChange* change;
    bool edit;
    bool contentFollows;
  };
  const Waiting waiting[] = {
      {"rename", &kPlaceChanges[0], false, true},
      {"removal", &kPlaceChanges[2], false, true},
      {"edit", nullptr, true, false},
      {"edit behind a rename", &kPlaceChanges[0], true, false},
  };
  // The change feed and a snapshot (the feed's cursor expired) alike.
  const std::pair<const char*, std::function<void(ReplicaStore&, const StorageNode&)>> pulls[] = {
      {"change page",
       [](ReplicaStore& s, const StorageNode& n) {
         s.remote().applyRemoteBatch({n}, 7, "drv_a", "org_a");
       }},
      {"snapshot",
       [](ReplicaStore& s, const StorageNode& n) {
         s.remote().beginBootstrap("drv_a", "org_a");
         s.remote().stageBootstrapNodes({makeFolder("fol_other", "Other"), n}, "drv_a");
         s.remote().commitBootstrap("drv_a", "org_a", 7);
       }},
  };
  for (const auto& [pullName, pull] : pulls) {
    for (const Waiting& w : waiting) {
      SCOPED_TRACE(std::string(pullName) + ", " + w.name);
      freshReplica();
      if (w.change) w.change->make(store());
      if (w.edit) stageEdit(std::string(kFirst));
      const StorageNode before = live();

      pull(store(), served(5, "ver_remote", 30));

      EXPECT_EQ(store().nodes().confirmedNode(kDoc)->contentVersionId, "ver_remote");
      const StorageNode shown = live();
      EXPECT_EQ(shown.name, before.name);
      EXPECT_EQ(shown.deleted, before.deleted);
      if (w.contentFollows) {
        EXPECT_EQ(shown.contentVersionId, "ver_remote");
        EXPECT_EQ(shown.sizeBytes, 30);
        EXPECT_EQ(shown.metadataVersion, 5);
      } else {
        EXPECT_EQ(shown, before);
      }
    }
  }
}

// A queued edit behind a rename, staged over `source`, when the rename
// commits on a service that holds "ver_2" (an edit the live row never
// showed): rebased onto it, or left a change of the version it was staged
// over, which the service refuses, and the refusal keeps it as a copy.
TEST_F(ReplicaLiveContent, ARebaseMovesAQueuedEditOnlyWhenItWasStagedOverTheVersionItReplaces) {
  struct Row {
    const char* name;
    std::optional<std::string> source;
    bool rebased;
  };
  const Row rows[] = {
      {"staged over the version before", std::string(kFirst), false},
      {"staged over the version the service holds", std::string("ver_2"), true},
      {"staged whole", std::nullopt, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    freshReplica();
    kPlaceChanges[0].make(store());
    const std::string path = stageEdit(row.source);
    const std::vector<PendingOperation> before = queued();
    ASSERT_EQ(before.size(), 2u);

    store().queue().commitOperation(before[0], served(3, "ver_2", 10, "renamed.bin"));

    EXPECT_EQ(live().contentVersionId, "ver_2");
    EXPECT_EQ(live().name, "renamed.bin");
    const std::vector<PendingOperation> left = queued();
    ASSERT_EQ(left.size(), 1u);
    const PendingOperation& edit = left[0];
    EXPECT_EQ(edit.id, before[1].id);
    EXPECT_EQ(edit.kind, PendingOperationKind::replaceContent);
    EXPECT_LE(edit.nextAttemptAt, Date::now());
    if (row.rebased) {
      EXPECT_EQ(edit.baseMetadataVersion, 3);
      EXPECT_EQ(edit.baseContentVersionId, "ver_2");
      continue;
    }
    EXPECT_EQ(edit.baseContentVersionId, kFirst);
    // The service refuses it: the edit goes up as a new file beside the
    // file, with its staged bytes over the version it was made on.
    EXPECT_EQ(store().queue().reconcileConflict(edit),
              "preserved the staged replacement as a sibling conflict copy");
    EXPECT_TRUE(queued().empty());
    std::string copyId;
    sql().forEachRow("SELECT node_id, kind FROM pending_operation WHERE id = ?", {B::text(edit.id)},
                     [&](const SQLiteStatement& s) {
                       copyId = s.text(0);
                       EXPECT_EQ(s.text(1), "createFile");
                     });
    const std::optional<StorageNode> copy = store().nodes().node(copyId);
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->name,
              conflictedCopyName("renamed.bin", std::nullopt, edit.createdAt, {"other"}));
    EXPECT_EQ(store().staging().uploadRecord(edit.id), path);
    EXPECT_EQ(store().staging().uploadOverlay(edit.id)->sourceVersionId, kFirst);
    EXPECT_EQ(live().contentVersionId, "ver_2");
  }
}

// The usual way: an edit forked while the one before it was being sent,
// then a rename. Each commit carries it along, and it goes out as a change
// of the version the rename left.
TEST_F(ReplicaLiveContent, AnEditForkedFromTheCommittedOneFollowsItThroughARename) {
  stageEdit(std::string(kFirst));
  const PendingOperation first = queued().at(0);
  setOperationState(first.id, "in_flight");
  kPlaceChanges[0].make(store());
  ASSERT_TRUE(store().staging().prepareWrite(kDoc));  // forked from the edit being sent
  store().staging().markUploadReady(kDoc);
  std::vector<PendingOperation> waiting = queued();
  ASSERT_EQ(waiting.size(), 2u);
  const std::string forked = waiting[1].id;
  EXPECT_EQ(store().staging().uploadOverlay(forked)->sourceVersionId, kFirst);

  store().queue().commitOperation(first, served(2, "ver_2", 12));
  EXPECT_EQ(store().staging().uploadOverlay(forked)->sourceVersionId, "ver_2");
  EXPECT_EQ(store().staging().uploadOverlay(forked)->sourceSizeBytes, 12);
  waiting = queued();
  ASSERT_EQ(waiting.size(), 2u);
  store().queue().commitOperation(waiting[0], served(3, "ver_2", 12, "renamed.bin"));

  waiting = queued();
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0].id, forked);
  EXPECT_EQ(waiting[0].kind, PendingOperationKind::replaceContent);
  EXPECT_EQ(waiting[0].baseMetadataVersion, 3);
  EXPECT_EQ(waiting[0].baseContentVersionId, "ver_2");
}

}  // namespace
}  // namespace varnel
