// The Activity tab's actions against a real replica that the extension's
// own store writes: retrying a paused upload, revealing a kept change,
// restoring from the Trash and exporting the diagnostics.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <fstream>
#include <thread>
#include <vector>

#include "Shared/Base/Concat.h"
#include "Shared/Base/FileUtil.h"
#include "Shared/Base/Mutex.h"
#include "Shared/Replica/ReplicaStore.h"
#include "Shared/Support/Configuration.h"
#include "Shared/Support/SyncPoint.h"
#include "tests/Shared/Replica/ReplicaStoreTestAccess.h"
#include "tests/Varnel/Model/AppModelFixture.h"

namespace varnel {
namespace {

using testing_support::AppModelWithExtensionFixture;
using testing_support::makeNode;

// An editable Drive whose id and organization match the ones the extension's replica is given
// ("drv_a", "org_a"), so a restore against it gets past the Drive check and reaches the replica.
const Drive kEditable{"drv_a", "org_a", "A", "A", DrivePermission::edit};

class AppModelActivityTest : public AppModelWithExtensionFixture {
 protected:
  // The model with recording file-manager and save hooks.
  AppModel& makeRecordingModel() {
    // Starts from the fixture's environment and replaces only two hooks: each reveal is recorded
    // as (path, select) in shown_, and each save prompt records the proposed name and answers with
    // saveTo_, where an empty saveTo_ plays a cancelled dialog.
    AppModel::Environment e = environment();
    e.showInFileManager = [this](const std::filesystem::path& path, bool select) {
      shown_.emplace_back(path, select);
    };
    e.chooseSaveLocation = [this](const std::string& proposed) {
      proposedNames_.push_back(proposed);
      return saveTo_;
    };
    return makeModel(std::move(e));
  }

  // Creating a folder in the extension queues an operation for it; the look-ahead of 1e9 seconds
  // past now makes every queued operation count as due, and the one whose node is this folder is
  // paused for quota. Returns an empty id, with a test failure, when none matched.
  std::string pausedOperation() {
    extension_->health().setPermission("drv_a", DrivePermission::edit);
    StorageNode folder = extension_->nodes().createItem("drv_a", std::nullopt, "Paused",
                                                        StorageNodeKind::folder, {});
    for (const PendingOperation& op :
         extension_->queue().dueOperations("drv_a", Date::now().adding(1e9))) {
      if (op.nodeId == folder.id) {
        extension_->queue().pauseForQuota(op.id);
        return op.id;
      }
    }
    ADD_FAILURE() << "no operation";
    return {};
  }

  // Marks the node deleted and applies it as a remote batch, so the replica lists it in the Trash
  // as it would a deletion pulled from the service.
  StorageNode trashed(const std::string& id, const std::string& name) {
    StorageNode node = makeNode(id, name);
    node.deleted = true;
    extension_->remote().applyRemoteBatch({node}, 1, "drv_a", "org_a");
    return node;
  }

  // Diagnostic rows with the given times, written as the extension stores
  // them.
  void insertDiagnostic(const std::string& id, double seconds, const std::string& category,
                        const std::string& message, const std::string& fieldsJson) {
    // Goes straight to SQL through the test access so each row carries a chosen id and timestamp;
    // the fields text is cast to a blob before it is stored.
    ReplicaStoreTestAccess(*extension_)
        .execute(
            "INSERT INTO diagnostic (id, timestamp, category, message, fields) "
            "VALUES (?, ?, ?, ?, CAST(? AS BLOB))",
            {ReplicaBinding::text(id), ReplicaBinding::real(seconds),
             ReplicaBinding::text(category), ReplicaBinding::text(message),
             ReplicaBinding::text(fieldsJson)});
  }

  // A missing or unreadable file yields a marker string rather than an empty one, so a failed
  // comparison shows that nothing could be read.
  std::string readText(const std::filesystem::path& path) {
    return readWholeFile(path).value_or("<unreadable>");
  }

  std::vector<std::pair<std::filesystem::path, bool>> shown_;
  std::vector<std::string> proposedNames_;
  // Empty until a test sets it, and the save hook returns it as is, so by default every save
  // prompt counts as cancelled.
  std::optional<std::filesystem::path> saveTo_;
};

TEST_F(AppModelActivityTest, RetryingAPausedUploadRefreshesOrSaysWhy) {
  const std::string op = pausedOperation();
  AppModel& m = makeModel();
  // The refresh makes the paused operation show as the one problem, which the retry's own refresh
  // is then expected to clear.
  run(m.refresh());
  ASSERT_EQ(m.problems().size(), 1u);
  const StorageAlert earlier{"Earlier", "e", std::nullopt, std::nullopt};
  m.setActionAlert(earlier);
  QSignalSpy operations(&m, &AppModel::activeOperationsChanged);
  run(m.retryPausedUpload(op));
  EXPECT_TRUE(m.problems().empty()) << "refreshed after the retry";
  EXPECT_EQ(m.actionAlert(), earlier) << "the retry does not clear an earlier alert";
  EXPECT_EQ(operations.count(), 0) << "a retry does not count as an operation";

  // The replica refuses the update (a full disk): the alert, no refresh.
  m.setActionAlert(std::nullopt);
  // Arms a statement failure in the model's replica for the retry's write, and disarms it right
  // after, so later calls in the test run normally.
  ReplicaStoreTestAccess(*m.store()).failStatement(1);
  // diagnosticsChanged serves as the sign that a refresh ran, and a failed retry must not emit it.
  QSignalSpy refreshed(&m, &AppModel::diagnosticsChanged);
  run(m.retryPausedUpload(op));
  ReplicaStoreTestAccess(*m.store()).disarmStatementFailure();
  ASSERT_TRUE(m.actionAlert());
  EXPECT_EQ(m.actionAlert()->title.find("Something went wrong retrying the paused upload"), 0u)
      << m.actionAlert()->title;
  EXPECT_EQ(refreshed.count(), 0);
}

// A replica call can wait five seconds on the extension's write lock, so
// none runs on the GUI thread: not the opening and its migration, not the
// retry's update and insert. While the extension holds the lock, the GUI
// thread goes on handling events.
TEST_F(AppModelActivityTest, ReplicaCallsRunOffTheGuiThread) {
  const std::string op = pausedOperation();
  const std::thread::id gui = std::this_thread::get_id();
  // The sync-point callbacks can run on worker threads, so the list of calls is guarded.
  Mutex mu;
  std::vector<std::pair<std::string, std::thread::id>> calls;
  // Both points fire while the model opens its replica; each hit records which thread it ran on.
  for (const char* point : {"AppModel::openReplica", "AppModel::openedReplica"}) {
    SyncPoint::instance().setCallback(point, [&mu, &calls, point] {
      MutexLock lock(mu);
      calls.emplace_back(point, std::this_thread::get_id());
    });
  }
  const auto callCount = [&] {
    MutexLock lock(mu);
    return calls.size();
  };
  AppModel& m = makeModel();
  run(m.refresh());
  ASSERT_EQ(m.problems().size(), 1u);

  // Takes the replica's write lock from the extension's side, so the retry's worker blocks on it.
  ReplicaStoreTestAccess(*extension_).execute("BEGIN IMMEDIATE");
  const std::size_t before = callCount();
  // The coroutine copies its arguments into its frame, so the flag is shared rather than a
  // reference to this scope.
  auto done = std::make_shared<bool>(false);
  // Started as a task rather than run to the end, so this thread is free to pump events while the
  // retry waits.
  m.start([](AppModel& model, std::string id, std::shared_ptr<bool> flag) -> ModelTask<> {
    co_await model.retryPausedUpload(id);
    *flag = true;
  }(m, op, done));
  // The retry has reached its worker, which waits on the lock; the GUI
  // thread meanwhile runs what is posted to it.
  EXPECT_TRUE(pump([&] { return callCount() > before || *done; }));
  // A queued call runs only when the GUI thread's event loop turns, so seeing it run while the
  // lock is still held shows that thread is not blocked.
  bool posted = false;
  QMetaObject::invokeMethod(
      qApp, [&posted] { posted = true; }, Qt::QueuedConnection);
  EXPECT_TRUE(pump([&] { return posted; }));
  // Releasing the lock lets the waiting retry go on and finish.
  ReplicaStoreTestAccess(*extension_).execute("COMMIT");
  EXPECT_TRUE(pump([&] { return *done; })) << "the retry did not end";
  SyncPoint::instance().clearAll();

  EXPECT_FALSE(m.actionAlert()) << m.actionAlert()->title;
  EXPECT_TRUE(m.problems().empty()) << "retried, then refreshed";
  MutexLock lock(mu);
  EXPECT_TRUE(std::any_of(calls.begin(), calls.end(),
                          [](const auto& call) { return call.first == "AppModel::openReplica"; }));
  // Every recorded replica call, the opening included, must have run on a thread other than the
  // GUI thread.
  for (const auto& [point, thread] : calls) EXPECT_NE(thread, gui) << point;
}

TEST_F(AppModelActivityTest, WithoutAContainerTheActionsDoNothingOrFailClearly) {
  AppModel::Environment e = environment();
  // With no app-group container no replica can be opened, so store() is null and the replica
  // actions have nothing to work on.
  e.appGroupContainer.reset();
  int shown = 0;
  e.showInFileManager = [&](const std::filesystem::path&, bool) { ++shown; };
  AppModel& m = makeModel(std::move(e));
  ASSERT_EQ(m.store(), nullptr);
  QSignalSpy alerts(&m, &AppModel::actionAlertChanged);
  run(m.retryPausedUpload("op_1"));
  EXPECT_EQ(alerts.count(), 0) << "no replica: no alert, no refresh";
  m.revealUnsentChange("a.txt");
  EXPECT_EQ(shown, 0);

  // The Drive is listed and editable, so the restore passes the Drive check and fails afterwards;
  // its technical line is expected to carry code 13.
  m.setDrives({kEditable});
  run(m.restore(makeNode("nod_1", "Report.pdf")));
  ASSERT_TRUE(m.actionAlert());
  EXPECT_EQ(m.actionAlert()->title, "Something went wrong restoring Report.pdf");
  EXPECT_NE(m.actionAlert()->technical.value_or("").find("13"), std::string::npos)
      << "EACCES: " << m.actionAlert()->technical.value_or("");
  EXPECT_EQ(logged("restore_failed"), 1u);
  EXPECT_EQ(m.activeOperations(), 0);
}

TEST_F(AppModelActivityTest, RestoreChecksTheDriveThenRefreshesBeforeItLogs) {
  const StorageNode node = trashed("nod_t", "Old.txt");
  AppModel& m = makeModel();
  m.setDrives({kEditable});
  run(m.refresh());
  ASSERT_EQ(m.trashedNodes().size(), 1u);

  // Not listed, then read-only: EROFS before the replica is touched.
  for (const std::vector<Drive>& drives :
       {std::vector<Drive>{},
        std::vector<Drive>{{"drv_a", "org_a", "A", "A", DrivePermission::view}}}) {
    SCOPED_TRACE(drives.size());
    // First with no Drive listed, then with drv_a listed as view-only; each round must give code
    // 30 and one more restore_failed log.
    m.setDrives(drives);
    run(m.restore(node));
    ASSERT_TRUE(m.actionAlert());
    EXPECT_EQ(m.actionAlert()->title, "Something went wrong restoring Old.txt");
    EXPECT_NE(m.actionAlert()->technical.value_or("").find("30"), std::string::npos)
        << m.actionAlert()->technical.value_or("");
    EXPECT_EQ(m.activeOperations(), 0);
    // The far-ahead horizon counts every queued operation, so zero shows that the refused restore
    // queued nothing.
    EXPECT_EQ(extension_->queue().dueOperations("drv_a", Date::now().adding(1e9)).size(), 0u);
  }
  EXPECT_EQ(logged("restore_failed"), 2u);

  m.setDrives({kEditable});
  // Starts at a value no log count reaches here, so an unchanged 99 would show that
  // trashedNodesChanged never fired.
  std::size_t acceptedAtRefresh = 99;
  QObject::connect(&m, &AppModel::trashedNodesChanged, &m,
                   [&] { acceptedAtRefresh = logged("restore_accepted"); });
  run(m.restore(node));
  EXPECT_FALSE(m.actionAlert()) << "cleared at the start";
  EXPECT_TRUE(m.trashedNodes().empty());
  // Captured when the Trash list changed: zero means the refresh came before restore_accepted was
  // logged.
  EXPECT_EQ(acceptedAtRefresh, 0u) << "refreshed before the log";
  EXPECT_EQ(logged("restore_accepted"), 1u);
  EXPECT_EQ(m.activeOperations(), 0);

  // No longer in the Trash: the replica's ENOENT.
  run(m.restore(node));
  ASSERT_TRUE(m.actionAlert());
  EXPECT_EQ(logged("restore_failed"), 3u);
}

TEST_F(AppModelActivityTest, RevealShowsOnlyAKeptChangeInsideItsFolder) {
  AppModel& m = makeRecordingModel();
  // Only entries inside this folder may be revealed; secret.txt sits beside it in the container so
  // that names climbing out with ".." have a real target.
  const std::filesystem::path unsent = container_ / "Unsent Changes";
  std::filesystem::create_directories(unsent / "Folder");
  std::ofstream(unsent / "a.txt") << "x";
  std::ofstream(container_ / "secret.txt") << "x";
  const struct {
    const char* name;
    std::optional<std::pair<std::filesystem::path, bool>> shown;
  } cases[] = {
      {"a.txt", std::pair(unsent / "a.txt", true)},
      {"Folder/", std::pair(unsent / "Folder", true)},
      {"gone.txt", std::pair(unsent, false)},  // the folder opens instead
      // Not one name inside the folder: nothing is shown.
      {"", std::nullopt},
      {".", std::nullopt},
      {"..", std::nullopt},
      {"../secret.txt", std::nullopt},
      {"Folder/../../secret.txt", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {"a/b", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shown_.clear();
    m.revealUnsentChange(c.name);
    if (c.shown) {
      ASSERT_EQ(shown_.size(), 1u);
      EXPECT_EQ(shown_[0], *c.shown);
    } else {
      EXPECT_TRUE(shown_.empty());
    }
  }
  // Seven cases name nothing inside the folder, and each refusal is logged once.
  EXPECT_EQ(logged("unsent_change_reveal_refused"), 7u);
}

TEST_F(AppModelActivityTest, ExportWritesOneExactLinePerRowNewestFirst) {
  // Inserted oldest first, so newest-first output reverses them; 1709647630.7 is printed as
  // 14:07:10, so the fraction is dropped rather than rounded.
  insertDiagnostic("d1", 1709647629.0, "sync", "pull_failed",
                   R"({"operationId":"op_1","drive":"drv_a"})");
  insertDiagnostic("d2", 1709647630.7, "upload", "done", "{}");
  insertDiagnostic("d3", 1709647631.0, "odd", "line one\nline two", R"({"k":"a b"})");
  saveTo_ = dir_.path() / "out" / "diag.txt";
  std::filesystem::create_directories(saveTo_->parent_path());
  AppModel& m = makeRecordingModel();
  m.setActionAlert(StorageAlert{"Earlier", "e", std::nullopt, std::nullopt});
  run(m.exportDiagnostics());
  EXPECT_EQ(proposedNames_, std::vector<std::string>{concat(appDisplayName(), " Diagnostics.txt")});
  EXPECT_FALSE(m.actionAlert()) << "cleared once a file was chosen";
  // Fields follow the message as key=value, here drive before operationId although the JSON lists
  // operationId first; the message's own newline is kept, and the last line has no trailing
  // newline.
  EXPECT_EQ(readText(*saveTo_),
            "2024-03-05T14:07:11Z [odd] line one\nline two k=a b\n"
            "2024-03-05T14:07:10Z [upload] done\n"
            "2024-03-05T14:07:09Z [sync] pull_failed drive=drv_a operationId=op_1");
  EXPECT_EQ(logged("diagnostics_exported count=3"), 1u);
}

TEST_F(AppModelActivityTest, ExportKeepsTheNewestTwoThousandAndReplacesAtomically) {
  ReplicaStoreTestAccess(*extension_).execute("BEGIN");
  // All 2001 rows go in one transaction; timestamps rise with i, so d2000 is the newest and d0,
  // the oldest, is the one beyond the 2000 kept.
  for (int i = 0; i < 2001; ++i) {
    insertDiagnostic(concat("d", std::to_string(i)), 1.7e9 + i, "c", concat("m", std::to_string(i)),
                     "{}");
  }
  ReplicaStoreTestAccess(*extension_).execute("COMMIT");
  saveTo_ = dir_.path() / "diag.txt";
  // A file already there, with a second name: written in place, the other
  // name would see the new text; replaced, it keeps the old.
  std::ofstream(*saveTo_) << "old";
  std::filesystem::create_hard_link(*saveTo_, dir_.path() / "other-name.txt");
  AppModel& m = makeRecordingModel();
  run(m.exportDiagnostics());

  const std::string text = readText(*saveTo_);
  // 2000 lines joined by newlines, with none after the last, hold 1999 newlines.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1999);
  EXPECT_TRUE(
      text.starts_with(concat(Date::fromSecondsSince1970(1.7e9 + 2000).iso8601(), " [c] m2000\n")));
  EXPECT_TRUE(text.ends_with(" [c] m1")) << "the oldest row is left out";
  EXPECT_EQ(readText(dir_.path() / "other-name.txt"), "old");
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    // Besides defaults.ini, only diag.txt and the hard link's other name may remain in the folder.
    files += entry.is_regular_file() && entry.path().filename() != "defaults.ini";
  }
  EXPECT_EQ(files, 2u) << "no temporary file is left behind";
  EXPECT_EQ(logged("diagnostics_exported count=2000"), 1u);
}

TEST_F(AppModelActivityTest, ExportFallsBackToTheShownEventsAndReportsAFailedWrite) {
  AppModel& m = makeRecordingModel();
  const DiagnosticEvent shown{"x", Date::fromSecondsSince1970(1709647629), "host", "kept", {}};
  m.setDiagnostics({shown});
  // The read fails: the events of the last refresh are written instead.
  // (Once the model has opened the replica, which would make the table
  // again.)
  ASSERT_NE(m.store(), nullptr);
  ReplicaStoreTestAccess(*extension_).execute("DROP TABLE diagnostic");
  saveTo_ = dir_.path() / "diag.txt";
  run(m.exportDiagnostics());
  // The event set by setDiagnostics is written in the same line format as replica rows, with no
  // trailing newline.
  EXPECT_EQ(readText(*saveTo_), "2024-03-05T14:07:09Z [host] kept");
  EXPECT_FALSE(m.actionAlert());

  // Cancelled: nothing written, an earlier alert stays.
  const StorageAlert earlier{"Earlier", "e", std::nullopt, std::nullopt};
  m.setActionAlert(earlier);
  // An empty saveTo_ makes the save hook return no location, which the model takes as a cancelled
  // choice.
  saveTo_.reset();
  run(m.exportDiagnostics());
  EXPECT_EQ(m.actionAlert(), earlier);

  // A folder that is not there: the write fails and says so.
  saveTo_ = dir_.path() / "missing" / "diag.txt";
  run(m.exportDiagnostics());
  ASSERT_TRUE(m.actionAlert());
  EXPECT_EQ(m.actionAlert()->title, "Something went wrong exporting diagnostics");
  EXPECT_FALSE(m.actionAlert()->action) << "loading the Drives again would not retry it";
  EXPECT_EQ(logged("diagnostics_export_failed"), 1u);
  // Only the fallback export earlier in this test counts here: the cancelled export and the failed
  // write log no success.
  EXPECT_EQ(logged("diagnostics_exported"), 1u);
  EXPECT_EQ(m.activeOperations(), 0);
}

TEST_F(AppModelActivityTest, ExportWithoutAReplicaWritesTheShownEvents) {
  AppModel::Environment e = environment();
  e.appGroupContainer.reset();
  e.chooseSaveLocation = [this](const std::string&) {
    return std::optional(dir_.path() / "d.txt");
  };
  AppModel& m = makeModel(std::move(e));
  ASSERT_EQ(m.store(), nullptr);
  m.setDiagnostics({{"a", Date::fromSecondsSince1970(1709647629), "host", "one", {{"b", "2"}}},
                    {"b", Date::fromSecondsSince1970(1709647628), "host", "two", {}}});
  // With no replica to read, the events set on the model are written in their given order, fields
  // included as key=value.
  run(m.exportDiagnostics());
  EXPECT_EQ(readText(dir_.path() / "d.txt"),
            "2024-03-05T14:07:09Z [host] one b=2\n2024-03-05T14:07:08Z [host] two");
}

}  // namespace
}  // namespace varnel
