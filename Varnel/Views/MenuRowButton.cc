/*
 * Implements the row button's looks and input. Enter and leave events set the hover state, which
 * recolours the registered labels and makes paintEvent fill a rounded highlight. Focus reached by
 * Tab or Backtab draws a fainter version of the same highlight. The size hints come from whatever
 * layout a subclass installs, and subclasses call addForeground for each label so its palette
 * tracks hovering.
 */
#include "Varnel/Views/MenuRowButton.h"

#include <QFocusEvent>
#include <QLabel>
#include <QLayout>
#include <QPainter>
#include <QPainterPath>

#include "Varnel/Views/StoragePresentation.h"

namespace varnel {

MenuRowButton::MenuRowButton(QWidget* parent) : QAbstractButton(parent) {
  setAttribute(Qt::WA_Hover);
  // Only Tab and Backtab give the row focus; a mouse click does not.
  setFocusPolicy(Qt::TabFocus);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

QSize MenuRowButton::sizeHint() const {
  // Without a layout the row falls back to the plain button's hint.
  return layout() != nullptr ? layout()->sizeHint() : QAbstractButton::sizeHint();
}

QSize MenuRowButton::minimumSizeHint() const {
  return layout() != nullptr ? layout()->minimumSize() : QAbstractButton::minimumSizeHint();
}

void MenuRowButton::addForeground(QLabel* label, bool dimmed) {
  // Clicks anywhere on the row belong to the row.
  label->setAttribute(Qt::WA_TransparentForMouseEvents);
  foreground_.emplace_back(label, dimmed);
  // The colours are applied at once, so a label added while the row is hovered already matches it.
  applyColors();
}

void MenuRowButton::enterEvent(QEnterEvent* event) {
  setHovering(true);
  QAbstractButton::enterEvent(event);
}

void MenuRowButton::leaveEvent(QEvent* event) {
  setHovering(false);
  QAbstractButton::leaveEvent(event);
}

void MenuRowButton::focusInEvent(QFocusEvent* event) {
  // Any other reason, such as the window activating, leaves keyboardFocus_ false, and paintEvent
  // draws nothing for it.
  keyboardFocus_ =
      event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason;
  QAbstractButton::focusInEvent(event);
  update();
}

void MenuRowButton::focusOutEvent(QFocusEvent* event) {
  keyboardFocus_ = false;
  QAbstractButton::focusOutEvent(event);
  update();
}

void MenuRowButton::setHovering(bool hovering) {
  // An unchanged state returns early, skipping the recolouring and repaint.
  if (hovering_ == hovering) return;
  hovering_ = hovering;
  applyColors();
  update();
}

void MenuRowButton::applyColors() {
  for (auto& [label, dimmed] : foreground_) {
    QPalette palette = label->palette();
    const QPalette& base = this->palette();
    // Hover wins over dimming: hovered labels use the highlighted text colour, otherwise dimmed
    // ones use the secondary colour and the rest the normal text colour.
    palette.setColor(QPalette::WindowText, hovering_ ? base.color(QPalette::HighlightedText)
                                           : dimmed  ? secondaryTextColor(base)
                                                     : base.color(QPalette::WindowText));
    label->setPalette(palette);
  }
}

void MenuRowButton::paintEvent(QPaintEvent*) {
  // Neither hovered nor keyboard-focused: nothing is painted and the row stays transparent.
  if (!hovering_ && !keyboardFocus_) return;
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath shape;
  shape.addRoundedRect(QRectF(rect()), 10, 10);
  QColor fill = palette().color(QPalette::Highlight);
  // Focus without hover keeps the same highlight colour at a quarter of its opacity.
  if (!hovering_) fill.setAlphaF(0.25F);  // keyboard focus only
  painter.fillPath(shape, fill);
}

}  // namespace varnel
