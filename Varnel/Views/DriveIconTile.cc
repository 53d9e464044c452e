/*
 * Paints the 24 × 24 tile that leads a Drive row: a rounded square shaded from a lighter tint at
 * the top to the plain colour at the bottom, with a white figure centred on it. The drive box and
 * the film strip are drawn by hand, and any other name is drawn with tintedSymbol.
 */
#include "Varnel/Views/DriveIconTile.h"

#include <QLinearGradient>
#include <QPainter>

#include "Varnel/Views/SymbolIcon.h"

namespace varnel {

DriveIconTile::DriveIconTile(const std::string& systemName, QColor color, QWidget* parent)
    : QWidget(parent), systemName_(systemName), color_(color) {
  setFixedSize(24, 24);
  setAccessibleName(QString());
  // The tile takes no mouse events, so a click on it goes to the row underneath.
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void DriveIconTile::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QLinearGradient gradient(0, 0, 0, height());
  gradient.setColorAt(0, color_.lighter(118));
  gradient.setColorAt(1, color_);
  painter.setPen(Qt::NoPen);
  painter.setBrush(gradient);
  painter.drawRoundedRect(QRectF(rect()), 6, 6);
  painter.setPen(Qt::NoPen);
  painter.setBrush(Qt::white);
  const QPointF c = QRectF(rect()).center();
  // rfind at position 0 tests for a prefix, so every name that starts with "externaldrive" takes
  // this branch.
  if (systemName_.rfind("externaldrive", 0) == 0) {
    // A drive: a flat box with its activity light.
    painter.drawRoundedRect(QRectF(c.x() - 7, c.y() - 3.5, 14, 7), 1.5, 1.5);
    // The activity light is filled with the tile's own colour, 4 pixels right of centre.
    painter.setBrush(color_);
    painter.drawEllipse(QPointF(c.x() + 4, c.y()), 1.2, 1.2);
    // A name that contains "xmark" also gets a white cross above the box, drawn from 9 to 5 pixels
    // above the centre.
    if (systemName_.find("xmark") != std::string::npos) {
      painter.setPen(QPen(Qt::white, 1.6, Qt::SolidLine, Qt::RoundCap));
      painter.drawLine(QPointF(c.x() - 3, c.y() - 9), QPointF(c.x() + 3, c.y() - 5));
      painter.drawLine(QPointF(c.x() + 3, c.y() - 9), QPointF(c.x() - 3, c.y() - 5));
    }
  } else if (systemName_ == "film.stack") {
    // A strip of film: a frame with sprocket holes along both edges.
    painter.drawRoundedRect(QRectF(c.x() - 6, c.y() - 6, 12, 12), 1.5, 1.5);
    painter.setBrush(color_);
    for (int i = 0; i < 3; ++i) {
      const double y = c.y() - 4 + i * 4;
      painter.drawRect(QRectF(c.x() - 5, y - 0.8, 1.6, 1.6));
      painter.drawRect(QRectF(c.x() + 3.4, y - 0.8, 1.6, 1.6));
    }
  } else {
    const QPixmap white = tintedSymbol(systemName_, 14, Qt::white);
    const QSize size = white.deviceIndependentSize().toSize();
    // The offset comes from the logical size, not the pixel size, so a high-density pixmap still
    // lands in the centre: a 14-wide symbol on the 24-wide tile starts at 5.
    painter.drawPixmap((width() - size.width()) / 2, (height() - size.height()) / 2, white);
  }
}

}  // namespace varnel
