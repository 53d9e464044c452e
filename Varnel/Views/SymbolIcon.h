#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <string>

namespace varnel {

// The icon for a symbol name the views use ("externaldrive.fill",
// "exclamationmark.triangle.fill", ...): the desktop theme's icon of the
// same meaning when the theme has one, else a fallback that is always
// there, so no control is ever drawn without its icon.
QIcon symbolIcon(const std::string& symbolName);

// Whether `symbolName` has an icon of its own meaning; any other name draws
// a plain document.
bool hasSymbol(const std::string& symbolName);

// The symbol's shape drawn in one colour, `size` pixels square: for symbols
// whose colour carries meaning (white on a tile, red for a problem).
QPixmap tintedSymbol(const std::string& symbolName, int size, QColor color);

}  // namespace varnel
