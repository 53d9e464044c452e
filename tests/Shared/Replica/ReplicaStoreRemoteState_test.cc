/*
 * Tests how the replica store takes in remote state for drive drv_a of org: incremental change
 * pages, first-connect and repeat bootstrap snapshots staged over several pages, the activity rows
 * each produces, and how the change cursor and flags are stored as metadata text. The fixture
 * reads activity back as pipe-joined text and applies pages through the remote namespace. The
 * tests check that confirmed rows follow the remote while live rows keep queued local changes. A
 * snapshot must run as beginBootstrap, then any number of stageBootstrapNodes calls, then
 * commitBootstrap.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "Shared/Base/Concat.h"
#include "Shared/Records/StorageClientError.h"
#include "tests/Shared/Replica/ReplicaTestSupport.h"

namespace varnel::replica_store_remote_state_test {
namespace {

using testing_support::makeFolder;
using testing_support::makeNode;
using B = ReplicaStore::Binding;

// Fixture whose helpers pin every page to drive drv_a of org, so cursor and bootstrap keys read
// back as changeCursor:org:drv_a and bootstrap:org:drv_a.
class ReplicaRemoteState : public testing_support::ReplicaFixture {
 protected:
  // Each row becomes kind|node_id|name|detail|change_count in insertion order, with '-' for null
  // columns; name has no COALESCE, so a summary row shows nothing between its second and third
  // pipes.
  std::vector<std::string> activityRows() {
    std::vector<std::string> rows;
    sql().forEachRow(
        "SELECT kind || '|' || COALESCE(node_id, '-') || '|' || name || '|' || "
        "COALESCE(detail, '-') || '|' || COALESCE(change_count, '-') FROM activity ORDER BY "
        "rowid",
        {}, [&](const SQLiteStatement& s) { rows.push_back(s.text(0)); });
    return rows;
  }
  // The default cursor of 1 suits tests that only look at the nodes; cursor checks pass their own
  // value.
  void apply(const std::vector<StorageNode>& page, std::int64_t cursor = 1) {
    store().remote().applyRemoteBatch(page, cursor, "drv_a", "org");
  }
};

// Checks activityKind(node, previous): no previous means the node is new, and the detail holds the
// old name for a rename or the old parent for a move.
TEST(ActivityKindOf, ClassifiesEachDifference) {
  StorageNode folder = makeFolder("f", "F");
  StorageNode file = makeNode("n", "a", "f");
  // Takes the node by value, so each case edits its own copy and file stays untouched for the
  // other cases.
  auto with = [](StorageNode n, auto change) {
    change(n);
    return n;
  };
  // A file with no content version; going from this to content counts as added, not updated.
  StorageNode empty = with(file, [](StorageNode& n) { n.contentVersionId.reset(); });
  using K = ActivityKind;
  struct Case {
    const char* name;
    StorageNode node;
    std::optional<StorageNode> previous;
    std::optional<K> kind;
    std::optional<std::string> detail;
  };
  // "renamed and moved" shows that a rename wins over a move, so the detail is the old name "a".
  // "moved from the root" has no detail because the old parent was none.
  const Case cases[] = {
      {"new", file, std::nullopt, K::remoteAdded, std::nullopt},
      {"new but deleted", with(file, [](StorageNode& n) { n.deleted = true; }), std::nullopt,
       std::nullopt, std::nullopt},
      {"trashed", with(file, [](StorageNode& n) { n.deleted = true; }), file, K::remoteTrashed,
       std::nullopt},
      {"restored", file, with(file, [](StorageNode& n) { n.deleted = true; }), K::remoteRestored,
       std::nullopt},
      {"both deleted",
       with(file,
            [](StorageNode& n) {
              n.deleted = true;
              n.name = "b";
            }),
       with(file, [](StorageNode& n) { n.deleted = true; }), std::nullopt, std::nullopt},
      {"renamed and moved",
       with(file,
            [](StorageNode& n) {
              n.name = "b";
              n.parentId.reset();
            }),
       file, K::remoteRenamed, std::string("a")},
      {"moved to the root", with(file, [](StorageNode& n) { n.parentId.reset(); }), file,
       K::remoteMoved, std::string("f")},
      {"moved from the root", file, with(file, [](StorageNode& n) { n.parentId.reset(); }),
       K::remoteMoved, std::nullopt},
      {"first content", file, empty, K::remoteAdded, std::nullopt},
      {"still no content", empty, empty, std::nullopt, std::nullopt},
      {"new content", with(file, [](StorageNode& n) { n.contentVersionId = "v2"; }), file,
       K::remoteUpdated, std::nullopt},
      {"content gone", empty, file, K::remoteUpdated, std::nullopt},
      {"same content", with(file, [](StorageNode& n) { n.metadataVersion = 9; }), file,
       std::nullopt, std::nullopt},
      {"folder unchanged", folder, folder, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = activityKind(c.node, c.previous);
    // Compared before the dereference below, so a case that expects no kind never reads an empty
    // result.
    ASSERT_EQ(result.has_value(), c.kind.has_value());
    if (!result) continue;
    EXPECT_EQ(result->first, *c.kind);
    EXPECT_EQ(result->second, c.detail);
  }
}

// Remote versions decide what is applied, and the confirmed row changes while a queued local
// rename keeps the live row.
TEST_F(ReplicaRemoteState, BatchesUpdateConfirmedRowsAndSpareLocalChanges) {
  apply({});
  EXPECT_EQ(store().remote().changeCursor("drv_a", "org"), 1);
  EXPECT_TRUE(activityRows().empty());

  seed(makeNode("n", "local", std::nullopt, StorageNodeKind::file, 5));
  // Queues a local rename, so the live name "mine" must survive the remote page below.
  store().nodes().renameOrMove("n", std::nullopt, "mine");
  apply({makeNode("n", "theirs", std::nullopt, StorageNodeKind::file, 6)}, 2);
  EXPECT_EQ(store().nodes().confirmedNode("n")->name, "theirs");
  EXPECT_EQ(store().nodes().node("n")->name, "mine");
  // The detail "local" is the confirmed name before the page, not the live name "mine".
  EXPECT_EQ(activityRows().back(), "remote_renamed|n|theirs|local|-");

  // Older versions are ignored everywhere; an equal version is applied.
  apply({makeNode("n", "older", std::nullopt, StorageNodeKind::file, 5)}, 3);
  EXPECT_EQ(store().nodes().confirmedNode("n")->name, "theirs");
  seed(makeNode("m", "m", std::nullopt, StorageNodeKind::file, 4));
  apply({makeNode("m", "m2", std::nullopt, StorageNodeKind::file, 4)}, 4);
  EXPECT_EQ(store().nodes().node("m")->name, "m2");
  EXPECT_EQ(store().remote().changeCursor("drv_a", "org"), 4);

  // A live file without content is stored silently, unless content is known.
  const auto rowsBefore = activityRows().size();
  StorageNode empty = makeNode("e", "e");
  empty.contentVersionId.reset();
  apply({empty}, 5);
  EXPECT_TRUE(store().nodes().node("e"));
  EXPECT_EQ(activityRows().size(), rowsBefore);
  // m already has content, so this version-8 page without content is dropped entirely and
  // metadataVersion stays 4.
  StorageNode emptied = makeNode("m", "m2", std::nullopt, StorageNodeKind::file, 8);
  emptied.contentVersionId.reset();
  apply({emptied}, 6);
  EXPECT_EQ(store().nodes().node("m")->metadataVersion, 4);
  // The second page brings content to e, which is its first activity row: remote_added with no
  // detail.
  apply({makeNode("e", "e", std::nullopt, StorageNodeKind::file, 2)}, 7);
  EXPECT_EQ(activityRows().back(), "remote_added|e|e|-|-");
}

// A node of another drive anywhere in the page throws StorageClientError and undoes the whole
// page, including the earlier node "ok" and the cursor move from 10 to 11.
TEST_F(ReplicaRemoteState, ANodeOfAnotherDriveRollsThePageBack) {
  apply({}, 10);
  StorageNode stranger = makeNode("x", "x");
  stranger.driveId = "drv_b";
  EXPECT_THROW(apply({makeNode("ok", "ok"), stranger}, 11), StorageClientError);
  EXPECT_FALSE(store().nodes().anyNode("ok"));
  EXPECT_EQ(store().remote().changeCursor("drv_a", "org"), 10);
  // Staging a bootstrap page applies the same drive check.
  EXPECT_THROW(store().remote().stageBootstrapNodes({stranger}, "drv_a"), StorageClientError);
}

// Up to 20 differences in a page get one row each; 21 collapse into one remote_batch row that
// carries the count.
TEST_F(ReplicaRemoteState, LargePagesWriteOneSummaryRow) {
  for (std::size_t size : {20u, 21u}) {
    SCOPED_TRACE(size);
    sql().execute("DELETE FROM activity");
    std::vector<StorageNode> page;
    for (std::size_t i = 0; i < size; ++i) {
      // Ids carry the size, so the 21-node page holds only new nodes and not the 20 from the first
      // pass.
      page.push_back(makeNode(concat("p", std::to_string(size), "_", std::to_string(i)), "n"));
    }
    apply(page);
    auto rows = activityRows();
    if (size == 20) {
      EXPECT_EQ(rows.size(), 20u);
    } else {
      EXPECT_EQ(rows, (std::vector<std::string>{"remote_batch|-||-|21"}));
    }
  }
}

// On a first connect, the snapshot is reported as one drive_connected row with its node count (3
// here) instead of per-node rows.
TEST_F(ReplicaRemoteState, BootstrapsFirstConnectThenReportDifferences) {
  EXPECT_FALSE(store().remote().isBootstrapped("drv_a", "org"));
  store().remote().beginBootstrap("drv_a", "org");
  store().remote().stageBootstrapNodes({makeFolder("f", "F"), makeNode("a", "a", "f")}, "drv_a");
  store().remote().stageBootstrapNodes({makeNode("b", "b")}, "drv_a");
  EXPECT_FALSE(store().remote().isBootstrapped("drv_a", "org"));
  store().remote().commitBootstrap("drv_a", "org", 100);
  EXPECT_TRUE(store().remote().isBootstrapped("drv_a", "org"));
  EXPECT_EQ(store().remote().changeCursor("drv_a", "org"), 100);
  EXPECT_EQ(activityRows(), (std::vector<std::string>{"drive_connected|-||-|3"}));
  // The bootstrap_node staging table is emptied once the snapshot commits.
  EXPECT_EQ(count("SELECT COUNT(*) FROM bootstrap_node"), 0);

  // A local change on b keeps b's live row through a snapshot without b.
  store().nodes().renameOrMove("b", std::nullopt, "b-local");
  sql().execute("DELETE FROM activity");
  // Clears the bootstrapped flag but keeps cursor 100, so the next snapshot is compared with the
  // known rows.
  store().remote().resetExpiredCursor("drv_a", "org");
  EXPECT_FALSE(store().remote().isBootstrapped("drv_a", "org"));
  EXPECT_EQ(store().remote().changeCursor("drv_a", "org"), 100);

  store().remote().beginBootstrap("drv_a", "org");
  StorageNode renamed = makeNode("a", "a2", "f", StorageNodeKind::file, 2);
  store().remote().stageBootstrapNodes({makeFolder("f", "F"), renamed, makeNode("c", "c")},
                                       "drv_a");
  // A repeat bootstrap reports each difference: c is new, a was renamed (detail is the old name),
  // and b is trashed because the snapshot lacks it.
  store().remote().commitBootstrap("drv_a", "org", 200);
  auto rows = activityRows();
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows, (std::vector<std::string>{"remote_added|c|c|-|-", "remote_renamed|a|a2|a|-",
                                            "remote_trashed|b|b|-|-"}));
  // b's confirmed row goes, while its live row stays because of the queued local rename.
  EXPECT_FALSE(store().nodes().confirmedNode("b"));
  EXPECT_EQ(store().nodes().node("b")->name, "b-local");
  EXPECT_EQ(store().nodes().node("a")->name, "a2");

  // An interrupted snapshot's pages are cleared by the next begin.
  store().remote().stageBootstrapNodes({makeNode("z", "z")}, "drv_a");
  store().remote().beginBootstrap("drv_a", "org");
  EXPECT_EQ(count("SELECT COUNT(*) FROM bootstrap_node"), 0);
}

// A snapshot over a Drive bootstrapped before, staged over several pages:
// each node's confirmed and live rows end as the snapshot and the local
// changes still queued say, whichever page brought it, and the activity
// names each difference once.
TEST_F(ReplicaRemoteState, ASnapshotOverAKnownDriveKeepsLocalChangesAndNamesEachDifference) {
  using K = StorageNodeKind;
  const auto withContent = [](StorageNode n, std::optional<std::string> version) {
    n.contentVersionId = std::move(version);
    return n;
  };
  const auto deleted = [](StorageNode n) {
    n.deleted = true;
    return n;
  };
  struct Case {
    const char* name;
    // Seeded into both the confirmed and the live table before the snapshot.
    std::optional<StorageNode> before;  // confirmed and live
    std::function<void()> localChange;
    std::optional<StorageNode> snapshot;
    // A name, "deleted" for a trashed row, or nullopt when no row is left.
    std::optional<std::string> confirmedAfter;  // name, or "deleted"
    std::optional<std::string> liveAfter;
    std::optional<std::string> activity;
  };
  // Unlike change pages, a snapshot replaces the confirmed row even with an older version, as in
  // "older version". A live file without content ("content not there yet") and a local removal
  // ("removed here") produce no activity.
  const std::vector<Case> cases = {
      {"unchanged", makeNode("a", "a"), nullptr, makeNode("a", "a"), "a", "a", std::nullopt},
      {"renamed there", makeNode("b", "b"), nullptr, makeNode("b", "b2", std::nullopt, K::file, 2),
       "b2", "b2", "remote_renamed|b|b2|b|-"},
      {"renamed there and here", makeNode("c", "c"),
       [&] { store().nodes().renameOrMove("c", std::nullopt, "c-here"); },
       makeNode("c", "c-there", std::nullopt, K::file, 2), "c-there", "c-here",
       "remote_renamed|c|c-there|c|-"},
      {"older version", makeNode("d", "d", std::nullopt, K::file, 5), nullptr,
       makeNode("d", "d-old", std::nullopt, K::file, 3), "d-old", "d-old",
       "remote_renamed|d|d-old|d|-"},
      {"gone", makeNode("e", "e"), nullptr, std::nullopt, std::nullopt, std::nullopt,
       "remote_trashed|e|e|-|-"},
      {"gone with a rename queued", makeNode("f", "f"),
       [&] { store().nodes().renameOrMove("f", std::nullopt, "f-here"); }, std::nullopt,
       std::nullopt, "f-here", "remote_trashed|f|f|-|-"},
      {"trashed there", makeNode("g", "g"), nullptr,
       deleted(makeNode("g", "g", std::nullopt, K::file, 2)), "deleted", "deleted",
       "remote_trashed|g|g|-|-"},
      {"new there", std::nullopt, nullptr, makeNode("h", "h"), "h", "h", "remote_added|h|h|-|-"},
      {"content not there yet", makeNode("i", "i"), nullptr,
       withContent(makeNode("i", "i", std::nullopt, K::file, 2), std::nullopt), "i", "i",
       std::nullopt},
      {"deleted before and gone", deleted(makeNode("j", "j")), nullptr, std::nullopt, std::nullopt,
       std::nullopt, std::nullopt},
      {"removed here", makeNode("k", "k"), [&] { store().nodes().removeNode("k"); },
       makeNode("k", "k"), "k", "deleted", std::nullopt},
      {"new content there", makeNode("l", "l"), nullptr,
       withContent(makeNode("l", "l", std::nullopt, K::file, 2), "ver_l2"), "l", "l",
       "remote_updated|l|l|-|-"},
  };
  // A node of drv_b must come through drv_a's snapshot untouched in both tables.
  StorageNode stranger = makeNode("x", "x");
  stranger.driveId = "drv_b";
  seed(stranger);
  for (const Case& c : cases) {
    if (c.before) seed(*c.before);
  }
  for (const Case& c : cases) {
    if (c.localChange) c.localChange();
  }
  // A folder created here and absent from the snapshot must keep its live row.
  const StorageNode madeHere =
      store().nodes().createItem("drv_a", std::nullopt, "made here", K::folder, std::nullopt);
  // Taken after all local changes, so the check below shows that committing the snapshot neither
  // adds nor drops queued operations.
  const std::int64_t operations = count("SELECT COUNT(*) FROM pending_operation");
  sql().execute("DELETE FROM activity");

  // One snapshot node a page, as the pages of a large snapshot would split them.
  store().remote().beginBootstrap("drv_a", "org");
  for (const Case& c : cases) {
    if (c.snapshot) store().remote().stageBootstrapNodes({*c.snapshot}, "drv_a");
  }
  store().remote().commitBootstrap("drv_a", "org", 50);

  const auto state = [](const std::optional<StorageNode>& n) -> std::optional<std::string> {
    if (!n) return std::nullopt;
    return n->deleted ? "deleted" : n->name;
  };
  std::vector<std::string> expectedActivity;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case has a before row or a snapshot node, so one of them gives the id.
    const std::string id = c.before ? c.before->id : c.snapshot->id;
    EXPECT_EQ(state(store().nodes().confirmedNode(id)), c.confirmedAfter);
    EXPECT_EQ(state(store().nodes().anyNode(id)), c.liveAfter);
    // Where a confirmed row remains, it must equal the snapshot node field for field. The live row
    // equals it only when no local change was queued.
    if (c.snapshot && c.confirmedAfter) {
      EXPECT_EQ(store().nodes().confirmedNode(id), c.snapshot);
      if (!c.localChange) {
        EXPECT_EQ(store().nodes().anyNode(id), c.snapshot);
      }
    }
    if (c.activity) expectedActivity.push_back(*c.activity);
  }
  EXPECT_EQ(store().nodes().node(madeHere.id)->name, "made here");
  EXPECT_EQ(store().nodes().anyNode("x"), stranger);
  EXPECT_EQ(store().nodes().confirmedNode("x"), stranger);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pending_operation"), operations);
  EXPECT_EQ(count("SELECT COUNT(*) FROM bootstrap_node"), 0);
  EXPECT_EQ(store().remote().changeCursor("drv_a", "org"), 50);
  EXPECT_TRUE(store().remote().isBootstrapped("drv_a", "org"));
  auto rows = activityRows();
  // Both lists are sorted because only the set of rows is checked, not their order.
  std::sort(rows.begin(), rows.end());
  std::sort(expectedActivity.begin(), expectedActivity.end());
  EXPECT_EQ(rows, expectedActivity);
}

// The differences of a snapshot are counted over all its pages and over the
// nodes it no longer has: up to 20 get a row each, more one summary row with
// their number.
TEST_F(ReplicaRemoteState, ASnapshotsDifferencesAreCountedAcrossItsPagesAndWhatItLost) {
  // A case gives the number of renamed nodes and of nodes missing from the snapshot.
  struct Case {
    int changed;
    int lost;
    std::vector<std::string> rows;  // empty: one row per difference
  };
  const Case cases[] = {{20, 0, {}},
                        {19, 1, {}},
                        {20, 1, {"remote_batch|-||-|21"}},
                        {0, 21, {"remote_batch|-||-|21"}},
                        {700, 300, {"remote_batch|-||-|1000"}}};
  // 1200 nodes in pages of 500 spread the snapshot over three stagings.
  constexpr int kNodes = 1200;
  constexpr std::size_t kPage = 500;
  for (const Case& c : cases) {
    SCOPED_TRACE(concat(std::to_string(c.changed), " changed, ", std::to_string(c.lost), " lost"));
    sql().execute("DELETE FROM node");
    sql().execute("DELETE FROM confirmed_node");
    const auto id = [](int i) { return concat("n", std::to_string(i)); };
    // Seeds both tables in one transaction with UpsertCondition::always, so versions do not block
    // the writes.
    store().connection().transaction([&] {
      for (int i = 0; i < kNodes; ++i) {
        for (auto table :
             {ReplicaNamespace::NodeTable::confirmedNode, ReplicaNamespace::NodeTable::node}) {
          store().nodes().upsertNode(makeNode(id(i), id(i)), table,
                                     ReplicaNamespace::UpsertCondition::always);
        }
      }
    });
    sql().execute("DELETE FROM activity");

    store().remote().beginBootstrap("drv_a", "org");
    std::vector<StorageNode> page;
    // The changed nodes are spread over every page; the lost ones are the last.
    const int step = c.changed > 0 ? (kNodes - c.lost) / c.changed : kNodes;
    int changed = 0;
    for (int i = 0; i < kNodes - c.lost; ++i) {
      StorageNode n = makeNode(id(i), id(i));
      if (changed < c.changed && i % step == 0) {
        n.name += "-renamed";
        ++changed;
      }
      page.push_back(n);
      if (page.size() == kPage) {
        store().remote().stageBootstrapNodes(page, "drv_a");
        page.clear();
      }
    }
    // Stages the remainder of the loop above, for example 200 nodes when 1200 remain or 400 when
    // 900 remain.
    store().remote().stageBootstrapNodes(page, "drv_a");
    ASSERT_EQ(changed, c.changed);
    store().remote().commitBootstrap("drv_a", "org", 7);

    auto rows = activityRows();
    if (c.rows.empty()) {
      // With at most 20 differences, each gets a row: one remote_renamed per changed node plus one
      // row per lost node.
      EXPECT_EQ(rows.size(), static_cast<std::size_t>(c.changed + c.lost));
      EXPECT_EQ(std::count_if(rows.begin(), rows.end(),
                              [](const std::string& r) { return r.starts_with("remote_renamed"); }),
                c.changed);
    } else {
      EXPECT_EQ(rows, c.rows);
    }
    // Lost nodes no longer count as live for drv_a.
    EXPECT_EQ(store().nodes().liveNodeCount("drv_a"), kNodes - c.lost);
  }
}

// Every idle poll applies an empty page at the cursor already stored; with
// the flag of a known-offline service already clear too, such a poll writes
// no row (each write would be a durable commit every few seconds).
TEST_F(ReplicaRemoteState, AnIdlePollWritesNothingButAMovedCursorOrFlagIsStored) {
  // An idle poll applies an empty page at the stored cursor and clears a flag that is already
  // clear. It must leave the connection's change stamp as it was, while a new cursor or a set flag
  // still gets written.
  apply({}, 5);
  store().health().clearKnownOffline();
  EXPECT_EQ(store().remote().changeCursor("drv_a", "org"), 5);
  EXPECT_EQ(store().connection().metadataValue("connectivityKnownOffline"), "0");

  // The first member of changeStamp is compared before and after to detect any write.
  const auto rowsChanged = [&] { return store().connection().changeStamp().first; };
  const std::int64_t before = rowsChanged();
  apply({}, 5);
  store().health().clearKnownOffline();
  EXPECT_EQ(rowsChanged(), before);

  apply({}, 6);
  EXPECT_EQ(store().remote().changeCursor("drv_a", "org"), 6);
  // "+6" reads back as 6, yet the next apply rewrites it as "6", so the write-skip compares the
  // stored text, not the parsed number.
  setMeta("changeCursor:org:drv_a", "+6");  // the same number in another text
  apply({}, 6);
  EXPECT_EQ(store().connection().metadataValue("changeCursor:org:drv_a"), "6");
  // A set flag must be cleared and stored as "0".
  store().health().markKnownOffline();
  store().health().clearKnownOffline();
  EXPECT_EQ(store().connection().metadataValue("connectivityKnownOffline"), "0");
  EXPECT_FALSE(store().health().isKnownOffline());
}

// The cursor text must be a whole signed 64-bit number. Trailing characters, an empty text, a
// leading space, or one past the largest value all read as 0.
TEST_F(ReplicaRemoteState, StoredCursorAndFlagTexts) {
  struct Case {
    const char* cursor;
    std::int64_t expected;
  };
  for (const Case& c : {Case{"+42", 42}, Case{"-7", -7}, Case{"42a", 0}, Case{"", 0},
                        Case{" 42", 0}, Case{"9223372036854775808", 0}}) {
    SCOPED_TRACE(c.cursor);
    setMeta("changeCursor:org:drv_a", c.cursor);
    EXPECT_EQ(store().remote().changeCursor("drv_a", "org"), c.expected);
  }
  // Only the exact text "1" marks a drive bootstrapped; these near matches do not.
  for (const char* flag : {"0", "true", "1 ", "01"}) {
    SCOPED_TRACE(flag);
    setMeta("bootstrap:org:drv_a", flag);
    EXPECT_FALSE(store().remote().isBootstrapped("drv_a", "org"));
  }
  setMeta("bootstrap:org:drv_a", "1");
  // With the fixture failing every step, both reads report the not-bootstrapped defaults (false
  // and cursor 0) and do not throw.
  failStepsAfter(0);
  EXPECT_FALSE(store().remote().isBootstrapped("drv_a", "org"));
  EXPECT_EQ(store().remote().changeCursor("drv_a", "org"), 0);
}

}  // namespace
}  // namespace varnel::replica_store_remote_state_test
