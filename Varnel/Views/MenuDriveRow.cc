/*
 * Builds one clickable drive row on top of MenuRowButton: a drive symbol, the drive's name over a
 * location line, and an optional round health dot. Whether mountName is set decides the tooltip,
 * how faded the symbol is and what the location line says. The name and location labels are
 * registered as foreground, so they follow the row's hover colours. A click anywhere on the row
 * runs the given action.
 */
#include "Varnel/Views/MenuDriveRow.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include "Varnel/Views/StoragePresentation.h"
#include "Varnel/Views/SymbolIcon.h"

namespace varnel {

MenuDriveRow::MenuDriveRow(const Drive& drive, std::optional<std::string> mountName,
                           const std::string& mountRootDisplayPath, std::optional<QColor> health,
                           std::function<void()> action, QWidget* parent)
    : MenuRowButton(parent), health_(health) {
  const QString name = qtText(drive.name);
  setText(name);
  setAccessibleName(name);
  // A mounted drive offers to open it; an unmounted one offers to connect it.
  setToolTip(mountName ? QStringLiteral("Open %1 in the file manager").arg(name)
                       : QStringLiteral("Connect %1").arg(name));

  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(6, 5, 6, 5);
  row->setSpacing(8);
  auto* icon = new QLabel(this);
  QPixmap glyph = symbolIcon("externaldrive").pixmap(16, 16);
  if (!mountName) {
    // Not mounted: the symbol is dimmed like the line under the name.
    QPixmap faded(glyph.size());
    faded.fill(Qt::transparent);
    QPainter painter(&faded);
    painter.setOpacity(0.45);
    painter.drawPixmap(0, 0, glyph);
    painter.end();
    glyph = faded;
  }
  icon->setPixmap(glyph);
  icon->setFixedWidth(18);
  icon->setAlignment(Qt::AlignCenter);
  // Clicks on the symbol pass through to the row underneath.
  icon->setAttribute(Qt::WA_TransparentForMouseEvents);
  row->addWidget(icon);

  auto* lines = new QVBoxLayout;
  lines->setSpacing(1);
  auto* title = new QLabel(name, this);
  title->setTextFormat(Qt::PlainText);
  addForeground(title, false);
  lines->addWidget(title);
  // Mounted gives the root, a slash and the mount name, e.g. root "R" and name "N" make "R/N";
  // unmounted gives the fixed prompt.
  const QString where = mountName ? qtText(mountRootDisplayPath + "/" + *mountName)
                                  : QStringLiteral("Click to connect");
  location_ = new QLabel(this);
  location_->setTextFormat(Qt::PlainText);
  makeCaption(*location_);
  // One line, shortened in the middle so both ends of the path stay.
  location_->setText(location_->fontMetrics().elidedText(where, Qt::ElideMiddle, 230));
  // The tooltip keeps the full, unshortened text, and locationText() reads it back from there.
  location_->setToolTip(where);
  // Dimmed: drawn in the secondary colour except while the row is hovered.
  addForeground(location_, true);
  setAccessibleDescription(where);
  lines->addWidget(location_);
  row->addLayout(lines, 1);
  row->addSpacing(4);

  // The dot exists only when a colour was given: an antialiased, borderless 8×8 circle filled with
  // it.
  if (health_) {
    auto* dot = new QLabel(this);
    QPixmap pixmap(8, 8);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(*health_);
    painter.drawEllipse(QRectF(0, 0, 8, 8));
    painter.end();
    dot->setPixmap(pixmap);
    dot->setAttribute(Qt::WA_TransparentForMouseEvents);
    row->addWidget(dot);
  }
  // The action is moved into the lambda, so the row owns the callback for its lifetime.
  connect(this, &QAbstractButton::clicked, this, [action = std::move(action)] { action(); });
}

// Returns the tooltip, so the full path rather than the middle-elided text on screen.
QString MenuDriveRow::locationText() const { return location_->toolTip(); }

}  // namespace varnel
