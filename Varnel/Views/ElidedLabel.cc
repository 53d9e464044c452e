/*
 * Paints a one-line label's text shortened in the middle to fit the width it has now, while the
 * stored text and the tool tip keep the whole string.
 */
#include "Varnel/Views/ElidedLabel.h"

#include <QPainter>

namespace varnel {

ElidedLabel::ElidedLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {
  setTextFormat(Qt::PlainText);
  setToolTip(text);
  // Ignored horizontally: the label takes whatever width its neighbours leave, rather than asking
  // for the width of its full text.
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

QSize ElidedLabel::minimumSizeHint() const {
  return QSize(fontMetrics().horizontalAdvance(QStringLiteral("W…W")),
               QLabel::minimumSizeHint().height());
}

void ElidedLabel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setPen(palette().color(foregroundRole()));
  const QRect area = contentsRect();
  // Shortened on each paint against the current contents width, so a resize shortens it again and
  // text() never changes.
  const QString shown = fontMetrics().elidedText(text(), Qt::ElideMiddle, area.width());
  painter.drawText(area, static_cast<int>(alignment() | Qt::AlignVCenter), shown);
}

}  // namespace varnel
