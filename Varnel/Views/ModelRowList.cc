/*
 * Keeps slots_ parallel to the model's top-level rows: slot i holds a frame with a divider widget
 * above the widget the builder made for row i. Model signals map onto insert, remove, move and
 * refill, and each touches only the slots in its range. A reset or layout change throws every slot
 * away and builds them all again. After each structural change arrange() puts the frames in order,
 * hides the first divider, sets the group gaps and emits rowsChanged.
 */
#include "Varnel/Views/ModelRowList.h"

#include <QFrame>

#include "Varnel/Views/ViewStyle.h"

namespace varnel {
namespace {

// The space a group's divider keeps above and below it.
constexpr int kGroupGap = 6;

// Hides at once and deletes on the event loop, so a widget whose own signal led here is not
// destroyed while that signal runs; null, e.g. content whose QPointer was cleared, is ignored.
void discard(QWidget* widget) {
  if (widget == nullptr) return;
  widget->hide();
  widget->deleteLater();
}

}  // namespace

ModelRowList::ModelRowList(QAbstractItemModel& model, RowBuilder build, int spacing,
                           QWidget* parent)
    : QWidget(parent),
      model_(model),
      build_(std::move(build)),
      spacing_(spacing),
      layout_(new QVBoxLayout(this)) {
  layout_->setContentsMargins(0, 0, 0, 0);
  layout_->setSpacing(spacing_);
  connect(&model_, &QAbstractItemModel::rowsInserted, this,
          [this](const QModelIndex& parent, int first, int last) {
            // Rows under a valid parent belong to a child level and are ignored, here and in the
            // handlers below.
            if (!parent.isValid()) insert(first, last);
          });
  connect(&model_, &QAbstractItemModel::rowsRemoved, this,
          [this](const QModelIndex& parent, int first, int last) {
            if (!parent.isValid()) remove(first, last);
          });
  connect(&model_, &QAbstractItemModel::rowsMoved, this,
          [this](const QModelIndex& parent, int first, int last, const QModelIndex&, int to) {
            if (!parent.isValid()) move(first, last, to);
          });
  connect(&model_, &QAbstractItemModel::dataChanged, this,
          [this](const QModelIndex& from, const QModelIndex& to) {
            // Refills every row from the range's first row to its last.
            if (!from.parent().isValid()) refill(from.row(), to.row());
          });
  connect(&model_, &QAbstractItemModel::modelReset, this, &ModelRowList::rebuildAll);
  connect(&model_, &QAbstractItemModel::layoutChanged, this, &ModelRowList::rebuildAll);
  // Builds the rows the model already has.
  rebuildAll();
}

void ModelRowList::setGapBefore(GapBefore gapBefore) {
  gapBefore_ = std::move(gapBefore);
  // A new gap rule is applied to the existing dividers at once.
  arrange();
}

QWidget* ModelRowList::rowWidget(int row) const {
  // Out of range, negative included, gives nullptr.
  if (row < 0 || row >= count()) return nullptr;
  return slots_[static_cast<std::size_t>(row)].content;
}

ModelRowList::Slot ModelRowList::makeSlot(int row) {
  // In each frame the separator comes first and the content is added under it.
  Slot slot{};
  slot.frame = new QWidget(this);
  auto* frameLayout = new QVBoxLayout(slot.frame);
  frameLayout->setContentsMargins(0, 0, 0, 0);
  frameLayout->setSpacing(spacing_);
  slot.separator = new QWidget(slot.frame);
  auto* separatorLayout = new QVBoxLayout(slot.separator);
  separatorLayout->setContentsMargins(0, 0, 0, 0);
  // The divider sits in its own container, so arrange() can give that container margins for a
  // group gap without touching the row.
  separatorLayout->addWidget(ViewStyle::divider(slot.separator));
  frameLayout->addWidget(slot.separator);
  fill(slot, row);
  return slot;
}

void ModelRowList::fill(Slot& slot, int row) {
  // Any old content goes first; the builder then makes a fresh widget with the frame as its
  // parent.
  discard(slot.content);
  QWidget* content = build_(row, slot.frame);
  slot.frame->layout()->addWidget(content);
  // Shown now, not when the layout gets to it: whoever looks right after
  // the change finds the new row.
  content->show();
  slot.content = content;
}

void ModelRowList::insert(int first, int last) {
  std::vector<Slot> added;
  // New slots are built for rows first to last and spliced in at index first, so later slots shift
  // down by the count.
  for (int row = first; row <= last; ++row) added.push_back(makeSlot(row));
  slots_.insert(slots_.begin() + first, added.begin(), added.end());
  arrange();
}

void ModelRowList::remove(int first, int last) {
  const auto begin = slots_.begin() + first;
  const auto end = slots_.begin() + last + 1;
  // Each frame leaves the layout and is discarded together with its divider and content, which are
  // its children.
  for (auto slot = begin; slot != end; ++slot) {
    layout_->removeWidget(slot->frame);
    discard(slot->frame);
  }
  slots_.erase(begin, end);
  arrange();
}

void ModelRowList::move(int first, int last, int to) {
  // The range is copied out and erased before it is reinserted, so the slots keep their widgets.
  std::vector<Slot> moved(slots_.begin() + first, slots_.begin() + last + 1);
  slots_.erase(slots_.begin() + first, slots_.begin() + last + 1);
  // `to` counts the rows before the move.
  const int at = to > last ? to - static_cast<int>(moved.size()) : to;
  slots_.insert(slots_.begin() + at, moved.begin(), moved.end());
  arrange();
}

void ModelRowList::refill(int first, int last) {
  // The count() guard stops a changed range that reaches past the slots.
  for (int row = first; row <= last && row < count(); ++row) {
    fill(slots_[static_cast<std::size_t>(row)], row);
  }
  // Frames do not move here, so arrange() is skipped and the signal is sent directly.
  emit rowsChanged();
}

void ModelRowList::rebuildAll() {
  for (Slot& slot : slots_) {
    layout_->removeWidget(slot.frame);
    discard(slot.frame);
  }
  slots_.clear();
  // Reads the top-level row count only.
  const int rows = model_.rowCount();
  if (rows > 0) {
    insert(0, rows - 1);
  } else {
    // An empty model still runs arrange(), which emits rowsChanged.
    arrange();
  }
}

void ModelRowList::arrange() {
  for (std::size_t row = 0; row < slots_.size(); ++row) {
    const Slot& slot = slots_[row];
    const int position = static_cast<int>(row);
    // Only a frame found at the wrong index is taken out and put back, so frames already in place
    // stay untouched.
    if (layout_->indexOf(slot.frame) != position) {
      layout_->removeWidget(slot.frame);
      layout_->insertWidget(position, slot.frame);
    }
    slot.frame->show();
    // The first row never shows a divider above it.
    slot.separator->setVisible(row > 0);
    // A group gap of 6 px above and below the divider only where gapBefore_ is set and says so for
    // a row after the first; otherwise the margins are reset to 0.
    const int gap = row > 0 && gapBefore_ && gapBefore_(position) ? kGroupGap : 0;
    slot.separator->layout()->setContentsMargins(0, gap, 0, gap);
  }
  emit rowsChanged();
}

}  // namespace varnel
