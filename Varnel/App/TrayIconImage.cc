/*
 * Chooses a tray image name for each status kind and paints that image as a film reel, so the icon
 * follows the status without image files. trayIconName groups the ten kinds into four names.
 * trayIconImage draws the named reel at each of four sizes into one QIcon.
 */
#include "Varnel/App/TrayIconImage.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <cmath>
#include <numbers>

namespace varnel {

std::string trayIconName(AppModel::StatusKind kind) {
  using K = AppModel::StatusKind;
  switch (kind) {
    case K::signedOut:
    case K::offline:
    case K::noDrivesConnected: return "MenuBarReelOutline";
    case K::needsApproval:
    case K::refreshFailed:
    case K::stale:
    case K::needsAttention: return "MenuBarReelAttention";
    case K::checking:
    case K::uploading: return "MenuBarReelSyncing";
    case K::healthy: return "MenuBarReel";
  }
  // Reached only by a value outside the listed kinds, which gets the outline reel.
  return "MenuBarReelOutline";
}

QIcon trayIconImage(const std::string& name) {
  QIcon icon;
  // One pixmap per size, each drawn afresh with every length scaled from s.
  for (int size : {16, 22, 32, 64}) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    const double s = size;
    const QColor ink(0x30, 0x30, 0x30);
    const QRectF reel(s * 0.08, s * 0.08, s * 0.84, s * 0.84);
    const bool outline = name == "MenuBarReelOutline";
    // At least one pixel wide: 16 px gives 16/14 ≈ 1.14, and 64 px gives about 4.57.
    painter.setPen(QPen(ink, std::max(1.0, s / 14)));
    painter.setBrush(outline ? QBrush(Qt::NoBrush) : QBrush(ink));
    painter.drawEllipse(reel);
    // Five spoke holes around the hub, cut out of a filled reel.
    painter.setBrush(outline ? QBrush(ink) : QBrush(Qt::white));
    painter.setPen(Qt::NoPen);
    const QPointF centre = reel.center();
    for (int i = 0; i < 5; ++i) {
      // Starts at the top (−π/2) and steps 72°, so at 32 px each hole centre lies 0.24 × 32 = 7.68
      // px from the hub.
      const double angle = -std::numbers::pi / 2 + i * 2 * std::numbers::pi / 5;
      const QPointF hole(centre.x() + std::cos(angle) * s * 0.24,
                         centre.y() + std::sin(angle) * s * 0.24);
      painter.drawEllipse(hole, s * 0.09, s * 0.09);
    }
    painter.drawEllipse(centre, s * 0.05, s * 0.05);
    // Any other name, "MenuBarReel" included, gets a filled reel with no badge.
    if (name == "MenuBarReelAttention" || name == "MenuBarReelSyncing") {
      const QColor badge =
          name == "MenuBarReelAttention" ? QColor(0xf0, 0x8a, 0x00) : QColor(0x1e, 0x7a, 0xf0);
      painter.setBrush(badge);
      painter.setPen(QPen(Qt::white, std::max(1.0, s / 16)));
      // The badge sits in the bottom-right corner, from 0.56s to 0.98s on both axes.
      painter.drawEllipse(QRectF(s * 0.56, s * 0.56, s * 0.42, s * 0.42));
    }
    painter.end();
    icon.addPixmap(pixmap);
  }
  return icon;
}

}  // namespace varnel
