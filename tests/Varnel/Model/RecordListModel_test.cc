// The list models: a new list reaches a view as the row changes it brings
// (never as a reset, unless identifiers repeat), each model passes Qt's own
// item-model checks, and its roles carry the record's fields by name.
#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QDateTime>
#include <QSet>
#include <QSignalSpy>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Varnel/Model/ActivityListModel.h"
#include "Varnel/Model/DriveListModel.h"
#include "Varnel/Model/ProblemListModel.h"
#include "Varnel/Model/TransferListModel.h"
#include "tests/Shared/Base/TestSeed.h"
#include "tests/Varnel/Model/AppModelFixture.h"
#include "tests/Varnel/Model/ItemModelChecks.h"

namespace varnel {
namespace {

using testing_support::SignalLog;

// Fixture for the list-model tests. Each test gets the Qt application and a fresh collector of
// model-checker reports, made in SetUp and dropped in TearDown, so reports never carry from one
// test into the next.
class RecordListModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::qtApplication();
    checker_ = std::make_unique<testing_support::ModelCheckerFailures>();
  }
  void TearDown() override {
    // Google Test evaluates the streamed message only when the expectation fails, so front() is
    // read only when the list of reports is not empty.
    EXPECT_TRUE(checker_->reported().empty()) << checker_->reported().front();
    checker_.reset();
  }
  std::unique_ptr<testing_support::ModelCheckerFailures> checker_;
};

// A Drive named by its identifier, with a name that a case can change.
Drive drive(const std::string& id, const std::string& name = "") {
  // The identifier is also used as the fourth field, which the roles test shows as the mount name.
  // The default name is "Drive " plus the identifier. So drive("b") and drive("b", "Renamed")
  // share an identifier but differ in one field, which is how a case makes a row change in place.
  return Drive{id, "org_1", name.empty() ? "Drive " + id : name, id, DrivePermission::edit};
}

// Each character becomes one Drive: drives("abc") gives a, b, c, and an empty string gives an
// empty list.
std::vector<Drive> drives(const std::string& ids) {
  std::vector<Drive> list;
  for (char id : ids) list.push_back(drive(std::string(1, id)));
  return list;
}

// Each case fills a model with `before`, then logs only the signals that switching to `after`
// emits. The cases pin the order: removals first, latest run first, then moves, then in-place
// changes, then inserts. For abc to c(C2), d, a: removing b at row 1 gives ac, moving c from row 1
// to row 0 gives ca, the rename changes row 0, and inserting d at row 1 gives cda. Reversing abc
// moves c to 0 (cab), then b from row 2 to 1 (cba).
TEST_F(RecordListModelTest, ANewListArrivesAsTheRowChangesItBrings) {
  const struct {
    const char* what;
    std::vector<Drive> before;
    std::vector<Drive> after;
    std::vector<std::string> expected;
  } cases[] = {
      {"nothing changes", drives("abc"), drives("abc"), {}},
      {"one at the end", drives("ab"), drives("abc"), {"insert 2-2"}},
      {"a run in the middle", drives("ad"), drives("abcd"), {"insert 1-2"}},
      {"the first rows", {}, drives("ab"), {"insert 0-1"}},
      {"new rows on both sides", drives("b"), drives("abc"), {"insert 0-0", "insert 2-2"}},
      {"one removed", drives("abc"), drives("ac"), {"remove 1-1"}},
      {"two runs removed, the later first",
       drives("abcde"),
       drives("ace"),
       {"remove 3-3", "remove 1-1"}},
      {"a run removed", drives("abcd"), drives("ad"), {"remove 1-2"}},
      {"all removed", drives("ab"), {}, {"remove 0-1"}},
      {"changed in place",
       drives("abc"),
       {drive("a"), drive("b", "Renamed"), drive("c")},
       {"change 1-1"}},
      {"two changed in place",
       drives("abc"),
       {drive("a", "A2"), drive("b"), drive("c", "C2")},
       {"change 0-0", "change 2-2"}},
      {"two swapped", drives("ab"), drives("ba"), {"move 1-1 to 0"}},
      {"reversed", drives("abc"), drives("cba"), {"move 2-2 to 0", "move 2-2 to 1"}},
      {"moved to the end", drives("abc"), drives("bca"), {"move 1-1 to 0", "move 2-2 to 1"}},
      {"removed, moved, changed and inserted",
       drives("abc"),
       {drive("c", "C2"), drive("d"), drive("a")},
       {"remove 1-1", "move 1-1 to 0", "change 0-0", "insert 1-1"}},
      {"an identifier twice", drives("ab"), drives("aab"), {"reset"}},
      {"an identifier twice before", drives("aab"), drives("ab"), {"reset"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DriveListModel model;
    model.setRows(c.before);
    // Attached after the first fill, so it follows only the switch being tested. Warning mode
    // reports problems as Qt warnings instead of aborting the run.
    QAbstractItemModelTester checker(&model,
                                     QAbstractItemModelTester::FailureReportingMode::Warning);
    // Created after the first fill, so its log holds only the second call's signals.
    SignalLog log(model);
    // setRows returns whether anything changed: false only for "nothing changes", true for every
    // other case, including the resets.
    EXPECT_EQ(model.setRows(c.after), !c.expected.empty());
    EXPECT_EQ(log.take(), c.expected);
    // Even when the switch came as a reset, the model ends holding exactly the new list.
    EXPECT_EQ(model.rows(), c.after);
    ASSERT_EQ(model.rowCount(), static_cast<int>(c.after.size()));
    // Reading the name role row by row checks that the data matches the signals, for example
    // "Renamed" at row 1.
    for (int row = 0; row < model.rowCount(); ++row) {
      EXPECT_EQ(model.data(model.index(row), DriveListModel::NameRole).toString().toStdString(),
                c.after[static_cast<std::size_t>(row)].name);
    }
  }
}

// Random lists of a few identifiers, one after another on one model: Qt's
// checker follows every change, and the model always holds the last list.
TEST_F(RecordListModelTest, AnySequenceOfListsKeepsTheModelConsistent) {
  // One model takes 300 lists in a row, so each switch starts from whatever the previous round
  // left behind.
  DriveListModel model;
  QAbstractItemModelTester checker(&model, QAbstractItemModelTester::FailureReportingMode::Warning);
  std::uint32_t state = varnel::testing::testSeed(12345);
  // A linear congruential step. The comma operator stores the new state and then yields bits 16 to
  // 30 of it, a value from 0 to 32767.
  const auto next = [&] { return state = state * 1103515245u + 12345u, (state >> 16) & 0x7fff; };
  for (int round = 0; round < 300; ++round) {
    std::string ids = "abcdefg";
    // A Fisher–Yates shuffle of seven distinct letters, so no list here ever repeats an
    // identifier.
    for (std::size_t i = ids.size(); i > 1; --i) std::swap(ids[i - 1], ids[next() % i]);
    // Keeps a prefix of 0 to 7 letters (next() % 8), so empty lists and full lists both occur.
    ids.resize(next() % (ids.size() + 1));
    std::vector<Drive> list;
    // About one row in four gets the name "Changed", so an identifier can come back with a
    // different name and need a change signal.
    for (char id : ids) list.push_back(drive(std::string(1, id), next() % 4 == 0 ? "Changed" : ""));
    model.setRows(list);
    // ASSERT stops at the first bad round and prints its number.
    ASSERT_EQ(model.rows(), list) << "round " << round;
  }
}

TEST_F(RecordListModelTest, RolesCarryTheFieldsByName) {
  // Looks up a role by its published name. A name the model lacks gives -1, which the EXPECT
  // flags, and then the value is read from row 0.
  const auto roleValue = [](const QAbstractItemModel& model, const char* name) {
    const QHash<int, QByteArray> roles = model.roleNames();
    const int role = roles.key(name, -1);
    EXPECT_NE(role, -1) << name;
    return model.data(model.index(0, 0), role);
  };

  DriveListModel drives;
  drives.setRows({Drive{"drv_1", "org_1", "Studio", "Studio (Org)", DrivePermission::view}});
  // The display role carries the Drive's name, not its mount name "Studio (Org)".
  EXPECT_EQ(drives.data(drives.index(0), Qt::DisplayRole).toString(), "Studio");
  EXPECT_EQ(roleValue(drives, "id").toString(), "drv_1");
  EXPECT_EQ(roleValue(drives, "organizationId").toString(), "org_1");
  EXPECT_EQ(roleValue(drives, "mountName").toString(), "Studio (Org)");
  EXPECT_EQ(roleValue(drives, "permission").toString(),
            QString::fromStdString(toText(DrivePermission::view)));

  ActivityListModel activity;
  activity.setRows(
      {ActivityEvent{"evt_1", Date::fromSecondsSince1970(1.7e9), ActivityKind::uploaded, "drv_1",
                     std::nullopt, "a.txt", "detail", 42, std::nullopt}});
  // 1.7e9 seconds is 1700000000, read back as a UTC date and time.
  EXPECT_EQ(roleValue(activity, "timestamp").toDateTime(),
            QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC));
  EXPECT_EQ(roleValue(activity, "kind").toString(),
            QString::fromStdString(toText(ActivityKind::uploaded)));
  EXPECT_EQ(roleValue(activity, "detail").toString(), "detail");
  EXPECT_EQ(roleValue(activity, "sizeBytes").toLongLong(), 42);
  // Fields given as std::nullopt come back as an invalid QVariant, not as an empty string or zero.
  EXPECT_FALSE(roleValue(activity, "nodeId").isValid()) << "absent stays absent";
  EXPECT_FALSE(roleValue(activity, "count").isValid()) << "absent stays absent";

  TransferListModel transfers;
  transfers.setRows({ActiveTransfer{"op_1", "drv_1", "big.mov", 200,
                                    ActiveTransfer::State::uploading, 2, 50, true}});
  EXPECT_EQ(roleValue(transfers, "name").toString(), "big.mov");
  EXPECT_EQ(roleValue(transfers, "state").toString(), "uploading");
  EXPECT_EQ(roleValue(transfers, "uploadedBytes").toLongLong(), 50);
  EXPECT_EQ(roleValue(transfers, "totalBytes").toLongLong(), 200);
  EXPECT_TRUE(roleValue(transfers, "inFlight").toBool());
  // 50 of 200 bytes uploaded gives 0.25.
  EXPECT_DOUBLE_EQ(roleValue(transfers, "sentFraction").toDouble(), 0.25);

  ProblemListModel problems;
  problems.setRows(
      {StorageProblem{"op_2", "drv_1", "full.bin", PendingOperationKind::createFile, 3, "quota",
                      Date::fromSecondsSince1970(1.8e9), StorageProblem::Cause::storageFull}});
  EXPECT_EQ(roleValue(problems, "message").toString(), "quota");
  EXPECT_EQ(roleValue(problems, "attemptCount").toLongLong(), 3);
  EXPECT_EQ(roleValue(problems, "cause").toString(), "storageFull");
  EXPECT_EQ(roleValue(problems, "nextAttemptAt").toDateTime(),
            QDateTime::fromSecsSinceEpoch(1800000000, Qt::UTC));

  // Each model holds one row, so row 1 is past the end and must give no data.
  for (const QAbstractItemModel* model : std::initializer_list<const QAbstractItemModel*>{
           &drives, &activity, &transfers, &problems}) {
    EXPECT_FALSE(model->data(model->index(1, 0), Qt::DisplayRole).isValid()) << "past the end";
    const QList<QByteArray> names = model->roleNames().values();
    // If two roles shared a name, the set would be smaller than the list, and a lookup by name
    // could reach only one of them.
    EXPECT_EQ(QSet<QByteArray>(names.begin(), names.end()).size(), names.size()) << "names repeat";
  }
}

// The model's lists: an unchanged pass says nothing, and a changed one says
// which rows changed before the list's own signal.
class AppModelListsTest : public testing_support::AppModelFixture {};

// Fatal mode stops the run at the first inconsistency the Qt checker sees in the transfer list.
TEST_F(AppModelListsTest, AssignmentsReachTheItemModelsRowByRow) {
  AppModel& m = makeModel();
  QAbstractItemModelTester checker(&m.transferList(),
                                   QAbstractItemModelTester::FailureReportingMode::Fatal);
  const ActiveTransfer first{"op_1", "drv_1", "a.mov", 100, ActiveTransfer::State::uploading,
                             1,      10,      true};
  const ActiveTransfer second{"op_2", "drv_1", "b.mov", 100, ActiveTransfer::State::open,
                              0,      0,       false};
  // The first fill happens before the log and the connections exist, so none of its signals are
  // counted.
  m.setTransfers({first, second});

  std::vector<std::string> order;
  SignalLog rows(m.transferList());
  // The two connections record the order of the row signal and the list signal in one vector.
  QObject::connect(&m.transferList(), &QAbstractItemModel::dataChanged, &m,
                   [&] { order.push_back("row"); });
  QObject::connect(&m, &AppModel::transfersChanged, &m, [&] {
    order.push_back("list");
    // When the list's own signal arrives, the item model already holds the new rows.
    EXPECT_EQ(m.transferList().rows(), m.transfers());
  });

  // Passing the same list again must emit nothing.
  m.setTransfers({first, second});
  EXPECT_TRUE(rows.take().empty()) << "an unchanged pass";
  ActiveTransfer progressed = second;
  // Only uploadedBytes differs, so the second row alone changes: "change 1-1".
  progressed.uploadedBytes = 40;
  m.setTransfers({first, progressed});
  EXPECT_EQ(rows.take(), std::vector<std::string>{"change 1-1"});
  // Exactly one "row" then one "list" also proves the unchanged pass above emitted neither signal.
  EXPECT_EQ(order, (std::vector<std::string>{"row", "list"}));
  EXPECT_EQ(m.transferList().data(m.transferList().index(1), TransferListModel::UploadedBytesRole),
            QVariant(qlonglong{40}));

  // The cases run in order on one model. "a Drive removed" starts from the a and b set by the case
  // before it, so dropping a is "remove 0-0".
  const struct {
    const char* what;
    std::function<void()> assign;
    QAbstractItemModel& list;
    std::vector<std::string> expected;
  } cases[] = {
      {"drives", [&] { m.setDrives(drives("ab")); }, m.driveList(), {"insert 0-1"}},
      {"a Drive removed", [&] { m.setDrives(drives("b")); }, m.driveList(), {"remove 0-0"}},
      {"activity",
       [&] {
         m.setActivity(
             {ActivityEvent{"evt_1", Date::fromSecondsSince1970(1), ActivityKind::uploaded, "drv_1",
                            std::nullopt, "a", std::nullopt, std::nullopt, std::nullopt}});
       },
       m.activityList(),
       {"insert 0-0"}},
      {"problems",
       [&] {
         m.setProblems(
             {StorageProblem{"op_3", "drv_1", "c", PendingOperationKind::createFile, 0, "",
                             Date::fromSecondsSince1970(1), StorageProblem::Cause::temporary}});
       },
       m.problemList(),
       {"insert 0-0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh log per case, made before the assignment, sees only that case's signals.
    SignalLog log(c.list);
    c.assign();
    EXPECT_EQ(log.take(), c.expected);
  }
  // After all the cases, each item model holds what the AppModel itself holds.
  EXPECT_EQ(m.driveList().rows(), m.drives());
  EXPECT_EQ(m.activityList().rowCount(), 1);
  EXPECT_EQ(m.problemList().rows(), m.problems());
}

}  // namespace
}  // namespace varnel
