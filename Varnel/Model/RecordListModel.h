#pragma once

// A list of records, each known by its `id`, as a Qt item model. A new list
// is applied row by row: rows whose identifier is gone are removed, rows
// that came are inserted, rows that moved are moved, and a row whose
// record changed in place announces only itself. A view that follows it
// keeps its selection, its scroll position and its untouched row widgets
// across the polling passes that change nothing or one row.
//
// Thread safety: a QObject of the GUI thread, like the model that owns it.
#include <QAbstractListModel>
#include <QByteArray>
#include <QHash>
#include <QVariant>
#include <algorithm>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace varnel {

template <typename Record>
class RecordListModel : public QAbstractListModel {
 public:
  // One role: its number, its name, and how it reads a record.
  struct Field {
    int role;
    const char* name;
    QVariant (*read)(const Record&);
  };

  const std::vector<Record>& rows() const { return rows_; }

  int rowCount(const QModelIndex& parent = QModelIndex()) const override {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
  }

  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override {
    const Record* row = record(index);
    if (row == nullptr) return {};
    if (role == Qt::DisplayRole) role = displayRole_;
    for (const Field& field : fields_) {
      if (field.role == role) return field.read(*row);
    }
    return {};
  }

  QHash<int, QByteArray> roleNames() const override {
    QHash<int, QByteArray> names = QAbstractListModel::roleNames();
    for (const Field& field : fields_) names.insert(field.role, field.name);
    return names;
  }

  // The record of a row of this model, else nothing.
  const Record* record(const QModelIndex& index) const {
    if (!index.isValid() || index.model() != this || index.column() != 0 ||
        index.row() >= rowCount()) {
      return nullptr;
    }
    return &rows_[static_cast<std::size_t>(index.row())];
  }

  // Makes the rows `next`, announcing the smallest set of row changes this
  // walk finds. True when anything changed. Identifiers that repeat (in the
  // old or the new list) leave nothing to match rows by: the model is then
  // reset.
  bool setRows(std::vector<Record> next) {
    if (next == rows_) return false;
    std::unordered_set<std::string> nextIds;
    for (const Record& row : next) nextIds.insert(row.id);
    std::unordered_set<std::string> currentIds;
    for (const Record& row : rows_) currentIds.insert(row.id);
    if (nextIds.size() != next.size() || currentIds.size() != rows_.size()) {
      beginResetModel();
      rows_ = std::move(next);
      endResetModel();
      return true;
    }
    removeRowsNotIn(nextIds);
    for (std::size_t at = 0; at < next.size(); ++at) {
      if (at < rows_.size() && rows_[at].id == next[at].id) {
        replaceIfChanged(at, std::move(next[at]));
        continue;
      }
      if (currentIds.contains(next[at].id)) {
        moveToRow(next[at].id, at);
        replaceIfChanged(at, std::move(next[at]));
        continue;
      }
      // The run of new records that starts here goes in at once.
      std::size_t end = at + 1;
      while (end < next.size() && !currentIds.contains(next[end].id)) ++end;
      beginInsertRows(QModelIndex(), static_cast<int>(at), static_cast<int>(end - 1));
      rows_.insert(rows_.begin() + static_cast<std::ptrdiff_t>(at),
                   std::make_move_iterator(next.begin() + static_cast<std::ptrdiff_t>(at)),
                   std::make_move_iterator(next.begin() + static_cast<std::ptrdiff_t>(end)));
      endInsertRows();
      at = end - 1;
    }
    return true;
  }

 protected:
  // `displayRole`: the field the display role shows.
  RecordListModel(std::vector<Field> fields, int displayRole, QObject* parent)
      : QAbstractListModel(parent), fields_(std::move(fields)), displayRole_(displayRole) {}

 private:
  // Removes, from the end backwards, each run of rows whose identifier is
  // not in `kept`, with one signal per run.
  void removeRowsNotIn(const std::unordered_set<std::string>& kept) {
    std::size_t end = rows_.size();
    while (end > 0) {
      if (kept.contains(rows_[end - 1].id)) {
        --end;
        continue;
      }
      std::size_t first = end - 1;
      while (first > 0 && !kept.contains(rows_[first - 1].id)) --first;
      beginRemoveRows(QModelIndex(), static_cast<int>(first), static_cast<int>(end - 1));
      rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(first),
                  rows_.begin() + static_cast<std::ptrdiff_t>(end));
      endRemoveRows();
      end = first;
    }
  }

  // Moves the row of `id`, found after `to`, up to row `to`.
  void moveToRow(const std::string& id, std::size_t to) {
    const auto found = std::find_if(rows_.begin() + static_cast<std::ptrdiff_t>(to), rows_.end(),
                                    [&](const Record& row) { return row.id == id; });
    const int from = static_cast<int>(found - rows_.begin());
    beginMoveRows(QModelIndex(), from, from, QModelIndex(), static_cast<int>(to));
    std::rotate(rows_.begin() + static_cast<std::ptrdiff_t>(to), found, found + 1);
    endMoveRows();
  }

  void replaceIfChanged(std::size_t at, Record next) {
    if (rows_[at] == next) return;
    rows_[at] = std::move(next);
    const QModelIndex changed = index(static_cast<int>(at));
    emit dataChanged(changed, changed);
  }

  std::vector<Field> fields_;
  int displayRole_;
  std::vector<Record> rows_;
};

}  // namespace varnel
