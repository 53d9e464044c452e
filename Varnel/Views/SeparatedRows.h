#pragma once

#include <QBoxLayout>
#include <QFrame>
#include <QWidget>
#include <cstddef>
#include <vector>

#include "Varnel/Views/ViewStyle.h"

namespace varnel {

// Stacks the rows of a list into a layout with a divider between
// consecutive rows (none before the first); adds no margins or spacing of
// its own. `row` builds the widget of one item.
template <typename Item, typename RowBuilder>
void addSeparatedRows(QBoxLayout* layout, const std::vector<Item>& items, RowBuilder row) {
  for (std::size_t position = 0; position < items.size(); ++position) {
    if (position > 0) layout->addWidget(ViewStyle::divider());
    layout->addWidget(row(items[position]));
  }
}

}  // namespace varnel
