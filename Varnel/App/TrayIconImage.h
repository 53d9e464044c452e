#pragma once

#include <QIcon>
#include <string>

#include "Varnel/Model/AppModel.h"

namespace varnel {

// The tray icon's image for a status: "MenuBarReelOutline" (signed out,
// offline, nothing connected), "MenuBarReelAttention" (something needs
// the user), "MenuBarReelSyncing" (checking or uploading) or
// "MenuBarReel" (healthy).
std::string trayIconName(AppModel::StatusKind kind);
// The image of that name: a film reel, drawn here so it never depends on
// the desktop's icon theme.
QIcon trayIconImage(const std::string& name);

}  // namespace varnel
