// A change of several statements is whole or absent, also when SQLite
// itself ends the transaction halfway (a full disk, an I/O error, a trigger
// that rolls back), and also where the failing statement is one whose
// failure the store otherwise swallows (activity and diagnostic rows).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Shared/Records/StorageClientError.h"
#include "Shared/Replica/ReplicaMetadataKeys.h"
#include "Shared/Replica/SQLiteError.h"
#include "tests/Shared/Replica/StagingTestSupport.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;
using testing_support::makeFolder;
using testing_support::makeNode;
using testing_support::writeAt;

// Every scenario works in this organisation and drive; the change cursor read by cursor() is keyed
// by both.
constexpr const char* kOrg = "org_a";
constexpr const char* kDrive = "drv_a";

// A change split into three steps run in order on a fresh replica. arrange sets up what the change
// needs. change is the step whose statements are failed one by one. applied reports whether all of
// the change took effect.
struct Scenario {
  std::string name;
  std::function<void()> arrange;
  std::function<void()> change;
  // Whether the whole change is visible.
  std::function<bool()> applied;
};

class ReplicaAtomicity : public testing_support::StagingFixture {
 protected:
  // A new, empty replica in the test's folder.
  void freshReplica() {
    // The old store is destroyed before its files are deleted, so the database is closed first; a
    // new store is then opened at the same path.
    store_.reset();
    // Every entry in the test folder goes, database and staging files alike, so nothing from one
    // iteration reaches the next snapshot.
    for (const auto& entry : fs::directory_iterator(dir_.path())) fs::remove_all(entry.path());
    store_ = std::make_unique<ReplicaStore>(dbPath());
  }

  // Every row of every table and every file beside the database (its path
  // and size), as text.
  std::string snapshot() {
    std::string out;
    // sqlite3_exec callback: appends each column followed by "|", with NULL for a null value, and
    // ends the row with a newline; returning 0 lets the query go on.
    auto collect = [](void* sink, int columns, char** values, char**) -> int {
      auto* text = static_cast<std::string*>(sink);
      for (int i = 0; i < columns; ++i)
        *text += (values[i] ? values[i] : "NULL") + std::string("|");
      *text += "\n";
      return 0;
    };
    // Tables are listed by name and each table's rows ordered by its first column, so two
    // snapshots are equal only when the contents are.
    sql().withDatabase([&](sqlite3* db) {
      std::string tables;
      sqlite3_exec(db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name", collect,
                   &tables, nullptr);
      std::size_t start = 0;
      // The first query has one column, so each table name ends in "|\n": "activity|\nmetadata|\n"
      // yields "activity", then "metadata", with start moved two characters past each end.
      for (std::size_t end; (end = tables.find("|\n", start)) != std::string::npos;
           start = end + 2) {
        const std::string table = tables.substr(start, end - start);
        out += "[" + table + "]\n";
        const std::string query = "SELECT * FROM \"" + table + "\" ORDER BY 1";
        // An ASSERT inside the lambda returns from the lambda only, leaving the rest of the
        // snapshot unbuilt.
        ASSERT_EQ(sqlite3_exec(db, query.c_str(), collect, &out, nullptr), SQLITE_OK);
      }
    });
    for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
      const std::string name = entry.path().filename().string();
      // Names starting with replica.sqlite are the database and its companion files, already
      // covered by the row dump; the size recorded for each other file makes a changed length show
      // up.
      if (!entry.is_regular_file() || name.starts_with("replica.sqlite")) continue;
      out += fs::relative(entry.path(), dir_.path()).string() + " " +
             std::to_string(entry.file_size()) + "\n";
    }
    return out;
  }

  // Looks an hour ahead so a just-queued operation counts as due; with none for the node, the test
  // fails without stopping and a default operation is returned.
  PendingOperation firstDue(const std::string& nodeId) {
    for (const PendingOperation& op :
         store().queue().dueOperations(kDrive, Date::now().adding(3600))) {
      if (op.nodeId == nodeId) return op;
    }
    ADD_FAILURE() << "no due operation for " << nodeId;
    return {};
  }

  std::optional<std::string> cursor() {
    return store().connection().metadataValue(metadata_keys::changeCursor(kOrg, kDrive));
  }

  Scenario scenario(const std::string& name);

  // What a scenario's arrange step leaves for its change.
  StorageNode node_;
  PendingOperation operation_;
  std::string stagingPath_;
};

// The multi-statement changes, each with what it needs in the replica and a
// check that the whole of it is visible.
Scenario ReplicaAtomicity::scenario(const std::string& name) {
  // The lambdas capture file and folder by copy, so the returned scenario stays usable after this
  // call returns.
  const StorageNode file = makeNode("fil_a", "old.txt");
  const StorageNode folder = makeFolder("fol_a", "Docs");

  // All scenarios are built on each call, and only the one named is returned.
  const std::vector<Scenario> all = {
      {"applyRemoteBatch",
       [=, this] {
         seed(file);
         store().connection().setMetadataValue(metadata_keys::changeCursor(kOrg, kDrive), "3");
       },
       [=, this] {
         StorageNode renamed = file;
         renamed.name = "new.txt";
         renamed.metadataVersion = 2;
         // One batch renames a seeded node, adds another and moves the cursor from 3 to 7; applied
         // requires all three.
         store().remote().applyRemoteBatch({renamed, makeNode("fil_b", "b.txt")}, 7, kDrive, kOrg);
       },
       [=, this] {
         return cursor() == "7" && store().nodes().node(file.id)->name == "new.txt" &&
                store().nodes().node("fil_b").has_value();
       }},
      {"commitBootstrap",
       [=, this] {
         seed(file);
         store().remote().beginBootstrap(kDrive, kOrg);
         // The seeded file is not among the staged nodes, so after the commit it must be gone,
         // with the cursor at 9.
         store().remote().stageBootstrapNodes({folder, makeNode("fil_b", "b.txt", folder.id)},
                                              kDrive);
       },
       [=, this] { store().remote().commitBootstrap(kDrive, kOrg, 9); },
       [=, this] {
         return store().remote().isBootstrapped(kDrive, kOrg) && cursor() == "9" &&
                !store().nodes().node(file.id).has_value() &&
                store().nodes().node("fil_b").has_value();
       }},
      {"createFolder", [] {},
       [=, this] {
         node_ = store().nodes().createItem(kDrive, std::nullopt, "Docs", StorageNodeKind::folder,
                                            std::nullopt);
       },
       [=, this] { return store().nodes().hasPendingOperation(node_.id); }},
      {"createFile", [=, this] { stagingPath_ = newWholeFile("abc").string(); },
       [=, this] {
         node_ = store().nodes().createItem(kDrive, std::nullopt, "a.txt", StorageNodeKind::file,
                                            stagingPath_);
       },
       [=, this] { return store().staging().latestUploadPath(node_.id) == stagingPath_; }},
      {"renameOrMove",
       [=, this] {
         seed(folder);
         seed(file);
       },
       [=, this] { store().nodes().renameOrMove(file.id, folder.id, "moved.txt"); },
       [=, this] {
         return store().nodes().node(file.id)->name == "moved.txt" &&
                store().nodes().node(file.id)->parentId == folder.id;
       }},
      {"removeNode", [=, this] { seed(file); }, [=, this] { store().nodes().removeNode(file.id); },
       [=, this] {
         return !store().nodes().node(file.id).has_value() &&
                store().nodes().hasPendingOperation(file.id);
       }},
      {"commitCreateFile",
       [=, this] {
         node_ = store().nodes().createItem(kDrive, std::nullopt, "a.txt", StorageNodeKind::file,
                                            newWholeFile("abc").string());
         store().attributes().upsertExtendedAttribute(node_.id, "user.tag", "red");
         store().staging().markUploadReady(node_.id);
         operation_ = firstDue(node_.id);
       },
       [=, this] {
         StorageNode returned = node_;
         returned.id = "fil_service";
         returned.metadataVersion = 1;
         returned.contentVersionId = "ver_1";
         returned.sizeBytes = 3;
         // The service returns the new id "fil_service"; applied checks that the node, its
         // extended attribute and the resolution of the old id all moved to it.
         store().queue().commitOperation(operation_, returned);
       },
       [=, this] {
         return store().nodes().node("fil_service").has_value() &&
                !store().nodes().anyNode(node_.id) &&
                store().attributes().extendedAttribute("fil_service", "user.tag") == "red" &&
                sql().resolvedNodeId(node_.id) == "fil_service";
       }},
      {"keepUnsentChange",
       [=, this] {
         stagingPath_ = stagedEdit(file);
         writeAt(stagingPath_, 0, "0123456789");
         store().staging().markDirty(file.id, {0, 10});
         store().staging().markUploadReady(file.id);
         operation_ = firstDue(file.id);
       },
       [=, this] { store().staging().keepUnsentChange(operation_); },
       [=, this] {
         // The change moves a file, so applied checks both that the staging copy is gone and that
         // the kept copy exists.
         return !fs::exists(stagingPath_) && fs::exists(store().staging().unsentRoot() / "old.txt");
       }},
      {"safeSaveWithQuotaPause",
       [=, this] {
         seed(file);
         // A rename to a side name, then a new file at the old name with its operation paused for
         // quota, leaves a safe save for the change to accept.
         store().nodes().renameOrMove(file.id, std::nullopt, "old.txt.sb-a1b2");
         node_ = store().nodes().createItem(kDrive, std::nullopt, "old.txt", StorageNodeKind::file,
                                            newWholeFile("new").string());
         store().staging().markUploadReady(node_.id);
         store().queue().pauseForQuota(firstDue(node_.id).id);
       },
       [=, this] { store().queue().acceptSafeSaveReplacement(file.id); },
       [=, this] {
         // Accepting the replacement removes the new node and leaves quota_paused set on the
         // original node's operation.
         return !store().nodes().anyNode(node_.id) &&
                sql().queryInt("SELECT quota_paused FROM pending_operation WHERE node_id = ?",
                               {ReplicaStore::Binding::text(file.id)}) == 1;
       }},
  };
  // Unknown names throw invalid_argument, which fails the test.
  for (const Scenario& s : all) {
    if (s.name == name) return s;
  }
  throw std::invalid_argument(name);
}

class EachChange : public ReplicaAtomicity, public ::testing::WithParamInterface<const char*> {};

// Fails the 1st, 2nd, 3rd... statement of the change until the change runs
// out of statements. A change that throws left nothing of itself behind and
// succeeds when tried again; a change that returns is wholly there.
TEST_P(EachChange, FailingAnyOfItsStatementsStoresNothingOfIt) {
  // Counts the runs in which the armed failure made the change throw.
  int failedRuns = 0;
  bool ranOut = false;
  // n is the 1-based statement to fail; the loop ends once a run finishes before reaching its n-th
  // statement, with 400 as a bound.
  for (int n = 1; n <= 400 && !ranOut; ++n) {
    SCOPED_TRACE("failing statement " + std::to_string(n));
    // Each run starts from a fresh replica and a fresh scenario, so the retry of an earlier run
    // cannot change what arrange sets up.
    freshReplica();
    const Scenario s = scenario(GetParam());
    s.arrange();
    const std::string before = snapshot();

    // Armed after arrange and the snapshot, so the count covers only the change's own statements.
    sql().failStatement(n);
    bool threw = false;
    try {
      s.change();
    } catch (const std::exception&) {
      threw = true;
    }
    // A true result is read here as the armed failure never firing, i.e. the change ran fewer than
    // n statements.
    ranOut = sql().disarmStatementFailure();

    if (threw) {
      ASSERT_FALSE(ranOut) << "failed without a failing statement";
      ++failedRuns;
      // Everything the failed attempt wrote, rows and files alike, must be gone before the retry.
      ASSERT_EQ(snapshot(), before);
      ASSERT_NO_THROW(s.change());
    }
    // Checked both after a retry and when the change returned despite the armed failure, as it
    // does when a swallowed statement failed.
    ASSERT_TRUE(s.applied());
  }
  // ranOut shows the loop ended when the change ran out of statements, not at the bound; at least
  // three statement positions must have failed the change.
  EXPECT_TRUE(ranOut) << "the change never completed";
  EXPECT_GE(failedRuns, 3);
}

// Each test is named after its scenario.
INSTANTIATE_TEST_SUITE_P(Changes, EachChange,
                         ::testing::Values("applyRemoteBatch", "commitBootstrap", "createFolder",
                                           "createFile", "renameOrMove", "removeNode",
                                           "commitCreateFile", "keepUnsentChange",
                                           "safeSaveWithQuotaPause"),
                         [](const auto& info) { return std::string(info.param); });

// The failures first seen in the field: a trigger that rolls the transaction
// back at the activity insert. Before, the change threw yet kept what it
// wrote after the failed insert (the change cursor, an identifier
// replacement). A failure that ends only the statement still leaves the
// change whole, without its activity row.
TEST_F(ReplicaAtomicity, AnActivityRowThatEndsTheTransactionFailsTheWholeChange) {
  const StorageNode file = makeNode("fil_a", "old.txt");
  seed(file);
  store().connection().setMetadataValue(metadata_keys::changeCursor(kOrg, kDrive), "3");
  StorageNode created = store().nodes().createItem(
      kDrive, std::nullopt, "a.txt", StorageNodeKind::file, newWholeFile("abc").string());
  store().staging().markUploadReady(created.id);
  const PendingOperation create = firstDue(created.id);
  StorageNode returned = created;
  returned.id = "fil_service";
  returned.metadataVersion = 1;
  returned.sizeBytes = 3;
  StorageNode renamed = file;
  renamed.name = "new.txt";
  renamed.metadataVersion = 2;

  // RAISE(ROLLBACK) ends the whole transaction from inside the trigger, so everything the change
  // wrote before the activity insert is already undone when the insert fails.
  sql().execute(
      "CREATE TRIGGER refuse_activity BEFORE INSERT ON activity BEGIN\n"
      "  SELECT RAISE(ROLLBACK, 'refused');\nEND");
  EXPECT_THROW(store().remote().applyRemoteBatch({renamed}, 7, kDrive, kOrg), SQLiteError);
  EXPECT_EQ(cursor(), "3");
  EXPECT_EQ(store().nodes().node(file.id)->name, "old.txt");
  // The commit fails too; the node keeps its first id, its operation and its identifier
  // resolution.
  EXPECT_THROW(store().queue().commitOperation(create, returned), SQLiteError);
  EXPECT_TRUE(store().nodes().node(created.id).has_value());
  EXPECT_FALSE(store().nodes().anyNode("fil_service").has_value());
  EXPECT_TRUE(store().nodes().hasPendingOperation(created.id));
  EXPECT_EQ(sql().resolvedNodeId(created.id), created.id);

  sql().execute("DROP TRIGGER refuse_activity");
  // RAISE(ABORT) undoes only the refused insert, so both changes complete without an activity row.
  sql().execute(
      "CREATE TRIGGER refuse_activity BEFORE INSERT ON activity BEGIN\n"
      "  SELECT RAISE(ABORT, 'refused');\nEND");
  store().remote().applyRemoteBatch({renamed}, 7, kDrive, kOrg);
  EXPECT_EQ(cursor(), "7");
  EXPECT_EQ(store().nodes().node(file.id)->name, "new.txt");
  ASSERT_TRUE(store().queue().commitOperation(create, returned));
  EXPECT_TRUE(store().nodes().node("fil_service").has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM activity"), 0);
}

// The same holds for diagnostics, and outside a transaction a failed
// activity or diagnostic row never fails its caller.
TEST_F(ReplicaAtomicity, ADiagnosticRowThatEndsTheTransactionFailsTheWholeChange) {
  sql().execute(
      "CREATE TRIGGER refuse_diagnostic BEFORE INSERT ON diagnostic BEGIN\n"
      "  SELECT RAISE(ROLLBACK, 'refused');\nEND");
  // Outside a transaction the refused diagnostic is not reported to the caller.
  EXPECT_NO_THROW(store().connection().recordDiagnostic("upload", "alone"));
  EXPECT_THROW(store().connection().transaction([&] {
    store().connection().setMetadataValue("before", "1");
    store().connection().recordDiagnostic("upload", "inside");
    store().connection().setMetadataValue("after", "1");
  }),
               SQLiteError);
  // The refusal rolled back the whole transaction, so "before" is gone too and "after" is absent.
  EXPECT_EQ(store().connection().metadataValue("before"), std::nullopt);
  EXPECT_EQ(store().connection().metadataValue("after"), std::nullopt);
  // The store is usable again at once.
  store().connection().transaction([&] { store().connection().setMetadataValue("later", "1"); });
  EXPECT_EQ(store().connection().metadataValue("later"), "1");
}

}  // namespace
}  // namespace varnel
