#pragma once

// The rows of a list item model as widgets, one per row, with a divider
// between consecutive rows. It follows the model row by row: a row
// inserted, removed or moved moves only its own widget, and a row whose
// data changed builds only its own widget again; the others stay as they
// are, with their focus, hover and scroll position. A widget that goes is
// deleted later, so a control that started the change is never deleted
// inside its own signal.
#include <QAbstractItemModel>
#include <QPointer>
#include <QVBoxLayout>
#include <QWidget>
#include <functional>
#include <vector>

namespace varnel {

class ModelRowList final : public QWidget {
  Q_OBJECT

 public:
  // Builds the widget of row `row` of the model, as a child of `parent`.
  using RowBuilder = std::function<QWidget*(int row, QWidget* parent)>;
  // Whether the divider before row `row` (never the first) stands apart
  // from the rows by a gap, as between two groups.
  using GapBefore = std::function<bool(int row)>;

  // `spacing`: between a row and the dividers around it.
  ModelRowList(QAbstractItemModel& model, RowBuilder build, int spacing, QWidget* parent = nullptr);

  void setGapBefore(GapBefore gapBefore);
  int count() const { return static_cast<int>(slots_.size()); }
  // The widget the builder made for row `row`; nothing past the end.
  QWidget* rowWidget(int row) const;

 signals:
  // After every change of the rows shown.
  void rowsChanged();

 private:
  struct Slot {
    QWidget* frame;
    QWidget* separator;
    QPointer<QWidget> content;
  };
  Slot makeSlot(int row);
  void fill(Slot& slot, int row);
  void insert(int first, int last);
  void remove(int first, int last);
  void move(int first, int last, int to);
  void refill(int first, int last);
  void rebuildAll();
  // Puts the frames in the layout in row order and each divider as its
  // row's place says.
  void arrange();

  QAbstractItemModel& model_;
  RowBuilder build_;
  GapBefore gapBefore_;
  int spacing_;
  QVBoxLayout* layout_;
  std::vector<Slot> slots_;
};

}  // namespace varnel
