#pragma once

// What the item-model tests watch: the row signals a model sends, in a
// form a table of cases can spell, and what Qt's model checker
// (QAbstractItemModelTester in its warning mode) reports while a test runs.
#include <QAbstractItemModel>
#include <QObject>
#include <QtGlobal>
#include <string>
#include <utility>
#include <vector>

namespace varnel::testing_support {

// The row signals of one model, in order: "insert 2-3", "remove 0-0",
// "move 1-1 to 0", "change 4-4", "reset", "layout".
class SignalLog {
 public:
  explicit SignalLog(QAbstractItemModel& model) {
    QObject::connect(
        &model, &QAbstractItemModel::rowsInserted, &context_,
        [this](const QModelIndex&, int first, int last) { note("insert", first, last); });
    QObject::connect(
        &model, &QAbstractItemModel::rowsRemoved, &context_,
        [this](const QModelIndex&, int first, int last) { note("remove", first, last); });
    QObject::connect(&model, &QAbstractItemModel::rowsMoved, &context_,
                     [this](const QModelIndex&, int first, int last, const QModelIndex&, int to) {
                       note("move", first, last, " to " + std::to_string(to));
                     });
    QObject::connect(&model, &QAbstractItemModel::dataChanged, &context_,
                     [this](const QModelIndex& from, const QModelIndex& to) {
                       note("change", from.row(), to.row());
                     });
    QObject::connect(&model, &QAbstractItemModel::modelReset, &context_,
                     [this] { entries_.push_back("reset"); });
    QObject::connect(&model, &QAbstractItemModel::layoutChanged, &context_,
                     [this] { entries_.push_back("layout"); });
  }
  std::vector<std::string> take() { return std::exchange(entries_, {}); }

 private:
  void note(const char* what, int first, int last, const std::string& more = "") {
    entries_.push_back(std::string(what) + " " + std::to_string(first) + "-" +
                       std::to_string(last) + more);
  }
  QObject context_;
  std::vector<std::string> entries_;
};

// Gathers what Qt's model checker reports from construction until
// destruction (one at a time).
class ModelCheckerFailures {
 public:
  ModelCheckerFailures() {
    failures().clear();
    previous_ = qInstallMessageHandler(record);
  }
  ~ModelCheckerFailures() { qInstallMessageHandler(previous_); }
  ModelCheckerFailures(const ModelCheckerFailures&) = delete;
  ModelCheckerFailures& operator=(const ModelCheckerFailures&) = delete;

  const std::vector<std::string>& reported() const { return failures(); }

 private:
  static std::vector<std::string>& failures() {
    static std::vector<std::string> all;
    return all;
  }
  static void record(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (context.category != nullptr && std::string(context.category) == "qt.modeltest" &&
        type != QtDebugMsg) {
      failures().push_back(text.toStdString());
    }
  }
  QtMessageHandler previous_ = nullptr;
};

}  // namespace varnel::testing_support
