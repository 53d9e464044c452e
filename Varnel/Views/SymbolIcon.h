#pragma once

#include <QIcon>
#include <string>

namespace varnel {

// The icon for a symbol name the views use ("externaldrive.fill",
// "exclamationmark.triangle.fill", ...): the desktop theme's icon of the
// same meaning when the theme has one, else a fallback that is always
// there, so no control is ever drawn without its icon.
QIcon symbolIcon(const std::string& symbolName);

}  // namespace varnel
