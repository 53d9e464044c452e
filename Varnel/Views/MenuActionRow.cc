/*
 * Lays out one action row of the tray window: a fixed-width symbol, then the title, then a
 * stretch, and it calls the given action when clicked.
 */
#include "Varnel/Views/MenuActionRow.h"

#include <QHBoxLayout>
#include <QLabel>

#include "Varnel/Views/StoragePresentation.h"
#include "Varnel/Views/SymbolIcon.h"

namespace varnel {

MenuActionRow::MenuActionRow(const std::string& title, const std::string& systemImage,
                             std::function<void()> action, QWidget* parent)
    : MenuRowButton(parent) {
  setText(qtText(title));
  // The button keeps the title as its own text and accessible name, even though the child label is
  // what draws it.
  setAccessibleName(qtText(title));
  setFixedHeight(28);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(6, 0, 6, 0);
  row->setSpacing(6);
  auto* icon = new QLabel(this);
  icon->setPixmap(symbolIcon(systemImage).pixmap(16, 16));
  icon->setFixedWidth(18);
  icon->setAlignment(Qt::AlignCenter);
  // Clicks pass through the icon to the row button underneath.
  icon->setAttribute(Qt::WA_TransparentForMouseEvents);
  row->addWidget(icon);
  auto* label = new QLabel(qtText(title), this);
  addForeground(label, false);
  row->addWidget(label);
  row->addStretch(1);
  // The action is moved into the lambda, so the row holds its own copy for as long as the
  // connection lasts.
  connect(this, &QAbstractButton::clicked, this, [action = std::move(action)] { action(); });
}

}  // namespace varnel
