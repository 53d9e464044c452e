/*
 * Draws the switch from isChecked(), isEnabled() and focus alone, taking the track and focus
 * colours from the widget's palette.
 */
#include "Varnel/Views/ToggleSwitch.h"

#include <QPainter>
#include <QPainterPath>

namespace varnel {

ToggleSwitch::ToggleSwitch(QWidget* parent) : QAbstractButton(parent) {
  setCheckable(true);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::StrongFocus);
}

QSize ToggleSwitch::sizeHint() const { return QSize(38, 22); }

void ToggleSwitch::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // The track is inset 1 pixel at the sides and 2 at top and bottom; at the 38 by 22 size hint it
  // is 36 by 18, with a 14-pixel knob.
  const QRectF track = QRectF(rect()).adjusted(1, 2, -1, -2);
  const QColor on = palette().color(QPalette::Highlight);
  QColor trackColor = isChecked() ? on : palette().color(QPalette::Mid);
  if (!isEnabled()) trackColor.setAlphaF(0.4f);
  painter.setPen(Qt::NoPen);
  painter.setBrush(trackColor);
  painter.drawRoundedRect(track, track.height() / 2, track.height() / 2);
  const qreal diameter = track.height() - 4;
  // The knob sits 2 pixels inside the track's right end when on and its left end when off: at the
  // size hint, x is 21 or 3.
  const qreal x = isChecked() ? track.right() - diameter - 2 : track.left() + 2;
  painter.setBrush(isEnabled() ? QColor(Qt::white) : QColor(245, 245, 245));
  painter.drawEllipse(QRectF(x, track.top() + 2, diameter, diameter));
  if (hasFocus()) {
    painter.setPen(QPen(on, 1));
    painter.setBrush(Qt::NoBrush);
    // The focus ring is drawn half a pixel outside the track, in the accent colour.
    painter.drawRoundedRect(track.adjusted(-0.5, -0.5, 0.5, 0.5), track.height() / 2,
                            track.height() / 2);
  }
}

}  // namespace varnel
