/*
 * Maps the symbol names the views use onto a desktop theme icon name and a QStyle standard pixmap,
 * then builds every icon from that one table. symbolIcon asks the theme first and keeps the
 * standard pixmap as its fallback, hasSymbol answers from the same table, and tintedSymbol
 * repaints an icon's shape in a single colour.
 */
#include "Varnel/Views/SymbolIcon.h"

#include <QApplication>
#include <QPainter>
#include <QStyle>
#include <map>

namespace varnel {
namespace {

// themeName is a freedesktop icon-theme name; fallback is the style icon used when the theme has
// no icon of that name.
struct SymbolEntry {
  const char* themeName;
  QStyle::StandardPixmap fallback;
};

const std::map<std::string, SymbolEntry>& symbolTable() {
  // The function-local static is built once, on first use, and shared by every later call; several
  // names share one entry, so badge variants draw their base icon.
  static const std::map<std::string, SymbolEntry> table = {
      {"externaldrive", {"drive-harddisk", QStyle::SP_DriveHDIcon}},
      {"externaldrive.fill", {"drive-harddisk", QStyle::SP_DriveHDIcon}},
      {"externaldrive.badge.checkmark", {"drive-harddisk", QStyle::SP_DriveHDIcon}},
      {"externaldrive.badge.xmark", {"drive-harddisk", QStyle::SP_DriveHDIcon}},
      {"folder", {"folder", QStyle::SP_DirIcon}},
      {"folder.badge.plus", {"folder-new", QStyle::SP_FileDialogNewFolder}},
      {"folder.badge.questionmark", {"folder", QStyle::SP_DirIcon}},
      {"doc", {"text-x-generic", QStyle::SP_FileIcon}},
      {"doc.badge.ellipsis", {"document-open-recent", QStyle::SP_FileIcon}},
      {"arrow.up.doc", {"document-send", QStyle::SP_FileIcon}},
      {"pencil", {"accessories-text-editor", QStyle::SP_FileIcon}},
      {"film.stack", {"video-x-generic", QStyle::SP_MediaPlay}},
      {"tray.full", {"document-save", QStyle::SP_DialogSaveButton}},
      {"exclamationmark.triangle.fill", {"dialog-warning", QStyle::SP_MessageBoxWarning}},
      {"exclamationmark.circle.fill", {"dialog-error", QStyle::SP_MessageBoxCritical}},
      {"xmark.octagon.fill", {"dialog-error", QStyle::SP_MessageBoxCritical}},
      {"checkmark.circle.fill", {"emblem-default", QStyle::SP_DialogApplyButton}},
      {"info.circle", {"dialog-information", QStyle::SP_MessageBoxInformation}},
      {"clock", {"appointment-soon", QStyle::SP_MessageBoxInformation}},
      {"clock.badge.exclamationmark", {"appointment-missed", QStyle::SP_MessageBoxWarning}},
      {"arrow.clockwise", {"view-refresh", QStyle::SP_BrowserReload}},
      {"arrow.trianglehead.2.clockwise", {"emblem-synchronizing", QStyle::SP_BrowserReload}},
      {"arrow.up.circle", {"go-up", QStyle::SP_ArrowUp}},
      {"arrow.up.circle.fill", {"go-up", QStyle::SP_ArrowUp}},
      {"arrow.down.circle", {"go-down", QStyle::SP_ArrowDown}},
      {"arrow.uturn.backward", {"edit-undo", QStyle::SP_ArrowBack}},
      {"trash", {"user-trash", QStyle::SP_TrashIcon}},
      {"wifi.slash", {"network-offline", QStyle::SP_MessageBoxWarning}},
      {"gearshape", {"preferences-system", QStyle::SP_FileDialogDetailedView}},
      {"power", {"application-exit", QStyle::SP_DialogCloseButton}},
      {"puzzlepiece.extension", {"application-x-addon", QStyle::SP_ComputerIcon}},
      {"person.crop.circle", {"avatar-default", QStyle::SP_DirHomeIcon}},
      {"person.crop.circle.fill", {"avatar-default", QStyle::SP_DirHomeIcon}},
      {"person.crop.circle.badge.questionmark", {"avatar-default", QStyle::SP_MessageBoxQuestion}},
  };
  return table;
}

}  // namespace

bool hasSymbol(const std::string& symbolName) { return symbolTable().contains(symbolName); }

QIcon symbolIcon(const std::string& symbolName) {
  const auto& table = symbolTable();
  const auto entry = table.find(symbolName);
  // An unknown name gets the style's plain file icon, which is why hasSymbol separates names that
  // have an icon of their own from the rest.
  const QStyle::StandardPixmap fallback =
      entry == table.end() ? QStyle::SP_FileIcon : entry->second.fallback;
  QIcon standard = QApplication::style()->standardIcon(fallback);
  // Unknown names skip the theme lookup and return the style icon directly.
  if (entry == table.end()) return standard;
  // QIcon::fromTheme returns the standard icon when the current theme has no icon of that name.
  return QIcon::fromTheme(QString::fromUtf8(entry->second.themeName), standard);
}

QPixmap tintedSymbol(const std::string& symbolName, int size, QColor color) {
  const QPixmap shape = symbolIcon(symbolName).pixmap(size, size);
  QPixmap tinted(shape.size());
  // Copying the device pixel ratio keeps the tinted pixmap at the same logical size as the shape
  // on high-density screens.
  tinted.setDevicePixelRatio(shape.devicePixelRatio());
  tinted.fill(Qt::transparent);
  QPainter painter(&tinted);
  painter.drawPixmap(0, 0, shape);
  // SourceIn keeps the shape's alpha and replaces its colours, so every opaque or partly opaque
  // pixel takes `color` and the background stays clear.
  painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
  painter.fillRect(tinted.rect(), color);
  return tinted;
}

}  // namespace varnel
