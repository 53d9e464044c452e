/*
 * Draws the "Beta" label inside a capsule outline: QLabel paints the text, then paintEvent strokes
 * a rounded rectangle over the widget's bounds.
 */
#include "Varnel/Views/BetaTag.h"

#include <QPainter>

#include "Varnel/Views/ViewStyle.h"

namespace varnel {

BetaTag::BetaTag(QWidget* parent) : QLabel(parent) {
  setText(tr("Beta"));
  QFont font = ViewStyle::caption();
  font.setWeight(QFont::Medium);
  setFont(font);
  ViewStyle::makeSecondary(this);
  setContentsMargins(7, 1, 7, 1);
  // A fixed size policy holds the tag to its size hint, margins included, so layouts never stretch
  // the capsule.
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void BetaTag::paintEvent(QPaintEvent* event) {
  QLabel::paintEvent(event);
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(palette().color(QPalette::Mid), 1));
  // The half-pixel inset keeps the 1-pixel pen inside the widget, and a radius of half the height
  // rounds both ends fully.
  const QRectF bounds = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  painter.drawRoundedRect(bounds, bounds.height() / 2, bounds.height() / 2);
}

}  // namespace varnel
