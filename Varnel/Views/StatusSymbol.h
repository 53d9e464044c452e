#pragma once

#include <string>

#include "Varnel/Model/AppModel.h"

namespace varnel {

// The symbol image that stands for a menu-bar status.
std::string statusSymbolName(AppModel::StatusKind kind);

}  // namespace varnel
